// brevantse-bench: upgrades N simulated units at once through the real
// engines (one UpgradeDev per unit, as the cards run them; the 2.4 GHz
// device through its IAP job) and sets each run against its protocol floor.
//
// Every run is a child process of its own (this program with --run), so that
// its CPU time and peak memory are the run's alone. The serial units are
// played by brevantse-unitsim in a further process (paced at the line rate
// unless --no-pace), which writes what went over each unit's line when it
// ends; the 2.4 GHz device is the in-process simulation behind the hidapi
// table.
//
// The floor of a run is the slowest unit's sum of its bytes in both
// directions at 10 bits each at the rate in force, the pauses the protocol
// prescribes (UpgradeDev::prescribed_pause_ms) and the modelled flash work;
// for the 2.4 GHz device its reports at kHidReportUs each (one per 1 ms USB
// frame, as a full-speed device's interrupt endpoints carry them; none with
// --no-pace) plus the re-enumeration delays.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <sys/resource.h>

#include "app/mallocarenas.h"
#include "benchreport.h"
#include "soak.h"
#include "hid_sim.h"
#include "hid/hidapi_table.h"
#include "hid/hidupgradejob.h"
#include "hid/upgradehid.h"
#include "package_writer.h"
#include "upgrade/devverinfo.h"
#include "upgrade/runestimate.h"
#include "upgrade/upgradedev.h"

#include <QTextStream>
#include <mutex>

namespace {

// Identities the simulated units report; the package is written with kVersions (serial kinds) or
// kHidNew (2.4 GHz) as its new versions, and the units start from the old strings here.
constexpr char kHd[] = "H001";
constexpr char kHidHd[] = "H100";
constexpr char kHidOld[] = "v1.2.3.4";
constexpr char kHidNew[] = "v1.3.0.0";
constexpr char kMcuOld[] = "V1.0.3.2";
constexpr char kAvdOld[] = "V1.0.1";
const pkgmaker::Versions kVersions{"V1.1.0.5", "V1.0.2", "V1.1.0.6", "V1.0.2"};
// The 2.4 GHz image of a realistic run: the skipped head plus 480 KiB.
constexpr int kHidRealisticBytes = kHidImageSkip + 480 * 1024;
// Hang guards only; a run that needs them has failed.
constexpr int kSimulatorStartGuardMs = 30000;
// Half an hour; the parent waits this plus kSimulatorEndGuardMs for each child, so a child that
// hits its own guard still has time to end and report.
constexpr int kRunGuardMs = 30 * 60 * 1000;
constexpr int kSimulatorEndGuardMs = 30000;
// The simulated 2.4 GHz device comes back this long after 0x09 (hid_sim).
constexpr int kHidReenumerationMs = 100;
// Bus time of one report to or from the paced simulated device.
constexpr int kHidReportUs = 1000;
// The kinds --kinds accepts and the default order of the series; "hid" goes to run_hid, the others
// to run_serial.
const QStringList kKinds{"mcu-dsp", "mcu-dsp-avd", "mcu-dsp-rtx", "hid"};

void usage(FILE *out)
{
    std::fprintf(out,
                 "Usage: brevantse-bench [--units 1,2,4,8] [--kinds K,...] [--small] [--no-pace] [--json]\n"
                 "                       [--verbose]\n"
                 "Upgrades N simulated units at once through the real engines, for each kind\n"
                 "of run (mcu-dsp, mcu-dsp-avd, mcu-dsp-rtx, hid), and reports per run the wall\n"
                 "time, the protocol floor (bytes at the line rate + prescribed pauses + flash\n"
                 "work), their ratio, the program's CPU seconds per wall second and its peak\n"
                 "resident memory; a table, or a JSON array with --json.\n"
                 "  --units LIST   unit counts (default 1,2,4,8); the 2.4 GHz device runs\n"
                 "                 alone (one per program), its other counts are skipped\n"
                 "  --kinds LIST   kinds of run (default all)\n"
                 "  --small        small images (a quick run) instead of realistic ones\n"
                 "  --no-pace      simulated units answer at once (the floor then still\n"
                 "                 counts the line time the bytes would take); the 2.4 GHz\n"
                 "                 device's reports then take no bus time (else 1 ms each)\n"
                 "  --json         JSON array instead of the table\n"
                 "  --verbose      the engines' log lines on standard error\n"
                 "  --record DIR   writes each one-unit serial run's percentages and their\n"
                 "                 times to DIR/progress_KIND.txt (fixtures of the time\n"
                 "                 left's tests)\n"
                 "\n"
                 "Usage: brevantse-bench --soak CYCLES [--upgrades N] [--realistic] [--pace] [--json]\n"
                 "Runs the station (brevantse-upgrade update --watch, offline package) against\n"
                 "the unit simulator for CYCLES plug cycles: each plugs one unit in, waits for\n"
                 "the station's last line about it, unplugs it and waits for the station to see\n"
                 "it leave; N of the cycles (default a quarter) plug a unit older than the\n"
                 "package. Reports units seen, upgraded, verified (history), current and missed,\n"
                 "and the station's memory, open descriptors and threads after the first cycle\n"
                 "and after the last. Exit 0 when every unit was seen and ended as planned.\n"
                 "  --realistic    realistic images instead of small ones\n"
                 "  --pace         the simulated units at the line rate\n");
}

// Installed in child and soak modes unless --verbose, dropping every Qt log message so the
// engines' logging stays off standard error.
void quiet_messages(QtMsgType, const QMessageLogContext &, const QString &) {}

struct Usage {
    double cpu_s = 0;
    double peak_rss_mib = 0;
};

// Reads this process's own totals since it started, not since the run began. Callers therefore
// subtract a before value for CPU but take peak memory as it stands.
Usage process_usage()
{
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    Usage u;
    // timeval seconds plus microseconds, e.g. 1 s 500000 µs user and 0 s 250000 µs system give
    // 1.75 s.
    u.cpu_s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
#if defined(__APPLE__)
    // ru_maxrss is in bytes on macOS and in KiB otherwise, e.g. 102400 KiB gives 100.0 MiB.
    u.peak_rss_mib = ru.ru_maxrss / (1024.0 * 1024.0);   // bytes
#else
    u.peak_rss_mib = ru.ru_maxrss / 1024.0;              // KiB
#endif
    return u;
}

// The simulator process of a serial run.
class Units
{
public:
    // Kills a simulator still running, e.g. when start failed partway or finish timed out, so it
    // does not outlive the run; after a clean finish the process has ended and nothing happens
    // here.
    ~Units()
    {
        if (m_sim.state() != QProcess::NotRunning) {
            m_sim.kill();
            m_sim.waitForFinished(kSimulatorEndGuardMs);
        }
    }

    // Launches brevantse-unitsim from this executable's directory with one --unit item per unit,
    // then collects one port path per unit. paths() keeps the order the lines came in, and
    // run_serial hands them to the engines by index. --exit-on-stdin-eof lets finish end the
    // simulator by closing its input.
    bool start(const QString &dir, const QStringList &items, bool paced, QString *error)
    {
        m_stats = dir + "/line-stats";
        const QString paths = dir + "/ports";
        QStringList args{"--paths-file", paths, "--stats-file", m_stats, "--exit-on-stdin-eof"};
        if (paced)
            args << "--pace";
        for (const QString &item : items)
            args << "--unit" << item;
        m_sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_sim.start(QCoreApplication::applicationDirPath() + "/brevantse-unitsim", args);
        if (!m_sim.waitForStarted(kSimulatorStartGuardMs)) {
            *error = "unit simulator did not start";
            return false;
        }
        // It prints "unit N: PATH" per unit once every port exists.
        QElapsedTimer guard;
        guard.start();
        // The same 30 s guard bounds each wait and the whole loop; a wait that times out with no
        // line ends the loop early.
        while (m_paths.size() < items.size() && guard.elapsed() < kSimulatorStartGuardMs) {
            if (!m_sim.canReadLine() && !m_sim.waitForReadyRead(kSimulatorStartGuardMs))
                break;
            while (m_sim.canReadLine()) {
                const QString line = QString::fromLocal8Bit(m_sim.readLine()).trimmed();
                const int colon = line.indexOf(": ");
                // Text after the first ": " of a "unit " line is the path; any other output is
                // ignored.
                if (line.startsWith("unit ") && colon > 0)
                    m_paths << line.mid(colon + 2);
            }
        }
        // Fewer paths than units (a stalled or dead simulator) fails the run with this note.
        if (m_paths.size() != items.size()) {
            *error = "unit simulator did not name every port";
            return false;
        }
        return true;
    }

    QStringList paths() const { return m_paths; }

    // Ends the simulator and reads each unit's line and flash seconds.
    bool finish(QList<double> *line_s, QList<double> *chip_s, QString *error)
    {
        // Closing standard input makes the simulator exit and write the stats file; a timeout or
        // nonzero exit code fails the run.
        m_sim.closeWriteChannel();
        if (!m_sim.waitForFinished(kSimulatorEndGuardMs) || m_sim.exitCode() != 0) {
            *error = "unit simulator did not end cleanly";
            return false;
        }
        QFile f(m_stats);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = "no line statistics";
            return false;
        }
        // Only lines of exactly five space-separated fields count: the fourth is the unit's line
        // seconds, the fifth its flash seconds. Others, including the empty piece after the last
        // newline, are skipped. The file's order is taken as the units' order, since run_serial
        // pairs line_s[i] with engines[i].
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QList<QByteArray> cells = line.split(' ');
            if (cells.size() != 5)
                continue;
            line_s->append(cells[3].toDouble());
            chip_s->append(cells[4].toDouble());
        }
        // One pair per port is required; fewer would leave run_serial's per-unit loop indexing
        // past the lists.
        if (line_s->size() != m_paths.size()) {
            *error = "line statistics incomplete";
            return false;
        }
        return true;
    }

private:
    QProcess m_sim;
    QString m_stats;
    QStringList m_paths;
};

// A unit of the given kind: older than the package in what the kind burns.
struct UnitPlan {
    // The simulator's --unit description; sn and rtx are also given to the UpgradeDev, and info to
    // its Start.
    QString item;
    QString sn;
    _st_dev_ver_info info;
    char rtx = 0;
};

// Every kind gets the old MCU version. Only mcu-dsp-avd and mcu-dsp-rtx also get the old AVD
// version, while mcu-dsp keeps its AVD equal to the package's. mcu-dsp-rtx units take the PU role
// and versions; the others take BS.
UnitPlan plan_unit(const QString &kind, int index)
{
    UnitPlan p;
    const bool radio = kind != "mcu-dsp";
    const bool rtx = kind == "mcu-dsp-rtx";
    p.rtx = rtx ? 1 : 0;
    p.info.BsPu = rtx ? 1 : 0;
    p.info.HdVer = kHd;
    p.info.McuVer = kMcuOld;
    p.info.StdMcuVer = rtx ? kVersions.puMcu : kVersions.bsMcu;
    p.info.StdAvdVer = rtx ? kVersions.puAvd : kVersions.bsAvd;
    p.info.AvdVer = radio ? QString(kAvdOld) : p.info.StdAvdVer;
    // Role prefix and index + 1 zero-padded to nine digits, e.g. index 2 of mcu-dsp-rtx gives
    // PU000000003.
    p.sn = QStringLiteral("%1%2").arg(rtx ? "PU" : "BS").arg(index + 1, 9, 10, QChar('0'));
    // The simulator gets the same current and standard versions as info, so the engine and the
    // simulated unit agree on what needs burning.
    p.item = QStringLiteral("type=%1,role=%2,rtx=%3,mcu=%4,avd=%5,hd=%6,sn=%7,new-mcu=%8,new-avd=%9")
                 .arg(rtx ? "k3720pro-PU" : "k3720-BS")
                 .arg(p.info.BsPu)
                 .arg(int(p.rtx))
                 .arg(p.info.McuVer, p.info.AvdVer, kHd, p.sn, p.info.StdMcuVer, p.info.StdAvdVer);
    return p;
}

// The percentages the first unit's engine reported and when, for the time
// left a person would have been shown.
struct ProgressRecord
{
    // Guards events and end_ms, which the slots in run_serial write directly on the emitting
    // engine's side.
    std::mutex lock;
    QList<runestimate::Recorded> events;
    // -1 until the first unit finishes; run_serial replays the record only when it is above 0.
    qint64 end_ms = -1;
};

// Writes a recording as a fixture of the estimate's tests.
void write_recording(const QString &path, const QString &kind, const runestimate::RunShape &shape,
                     const ProgressRecord &rec)
{
    // Truncates any earlier file. One that cannot be opened is skipped without failing the run.
    // The layout is a comment line, the shape, the end time, then one "ms percent" line per
    // change.
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return;
    QTextStream out(&f);
    out << "# " << kind << ": percentages of a paced run and when (ms), recorded by brevantse-bench --record\n";
    out << "shape " << runestimate::shape_text(shape) << '\n';
    out << "end " << rec.end_ms << '\n';
    for (const runestimate::Recorded &e : rec.events)
        out << e.ms << ' ' << e.percent << '\n';
}

// Runs count units of a serial kind side by side. It writes the package, starts the simulator,
// makes one UpgradeDev per port and starts them all, then runs an event loop until every engine
// has finished or kRunGuardMs passes. Wall time runs from the first Start to the last finish. The
// floor is the largest per-unit sum of line, pause and flash time, and its three parts are that
// unit's.
bench::RunResult run_serial(const QString &kind, int count, bool small, bool paced, const QString &dir,
                            const QString &record_dir)
{
    bench::RunResult r;
    r.kind = kind;
    r.units = count;
    // Default Sizes with --small, realistic ones otherwise; every unit of the run burns the same
    // package.
    const pkgmaker::Sizes sizes = small ? pkgmaker::Sizes() : pkgmaker::Sizes::realistic();
    if (!pkgmaker::write_headset_package(dir + "/app/Upgrade", kHd, kVersions, sizes)) {
        r.note = "package not written";
        return r;
    }
    QList<UnitPlan> plans;
    QStringList items;
    for (int i = 0; i < count; ++i) {
        plans << plan_unit(kind, i);
        items << plans.last().item;
    }
    Units units;
    if (!units.start(dir, items, paced, &r.note))
        return r;

    // Each engine lives behind a unique_ptr because a QObject cannot be moved, and the connections
    // below refer to these objects by address.
    std::vector<std::unique_ptr<UpgradeDev>> engines;
    int finished = 0;
    int succeeded = 0;
    QEventLoop loop;
    QElapsedTimer wall;
    ProgressRecord record;
    for (int i = 0; i < count; ++i) {
        engines.push_back(std::make_unique<UpgradeDev>(units.paths().at(i), plans[i].sn, plans[i].rtx));
        // Delivered on loop's thread; the last finish ends the loop, and succeeded counts only
        // true results.
        QObject::connect(engines.back().get(), &UpgradeDev::signal_upg_finished, &loop, [&](bool ok) {
            succeeded += ok ? 1 : 0;
            if (++finished == count)
                loop.quit();
        });
    }
    // On the engine's thread, as the card's queued slots would see them.
    QObject::connect(engines.front().get(), &UpgradeDev::signal_upg_progress, engines.front().get(),
                     [&](int percent) {
                         std::lock_guard<std::mutex> guard(record.lock);
                         // A percentage said again changes nothing on the page.
                         if (record.events.isEmpty() || record.events.last().percent != percent)
                             record.events.append({wall.elapsed(), percent});
                     },
                     Qt::DirectConnection);
    // The first unit's own finish, on the same clock as its percentages, is the real end the
    // replay measures time left against.
    QObject::connect(engines.front().get(), &UpgradeDev::signal_upg_finished, engines.front().get(),
                     [&](bool) {
                         std::lock_guard<std::mutex> guard(record.lock);
                         record.end_ms = wall.elapsed();
                     },
                     Qt::DirectConnection);
    // The shape the estimate gets from the first unit's plan, the unit whose progress is recorded.
    const runestimate::RunShape shape = runestimate::shape_from_package(plans[0].info, plans[0].rtx != 0);
    // Hang guard: quitting early leaves finished below count, so the run is not ok.
    QTimer::singleShot(kRunGuardMs, &loop, &QEventLoop::quit);
    // CPU is counted from just before the first Start; package writing and simulator start-up fall
    // outside it.
    const Usage before = process_usage();
    wall.start();
    for (int i = 0; i < count; ++i)
        engines[i]->Start(plans[i].info);
    // A quit delivered before exec would not end a later exec, so the loop is entered only while
    // some engine is still outstanding.
    if (finished < count)
        loop.exec();
    r.wall_s = wall.nsecsElapsed() / 1e9;
    const Usage after = process_usage();
    r.cpu_s = after.cpu_s - before.cpu_s;
    // Peak memory is the process's whole-life peak, taken as is; a peak cannot be subtracted.
    r.peak_rss_mib = after.peak_rss_mib;
    // Each engine is waited for before the record is read and before the engines are destroyed on
    // return.
    for (auto &e : engines)
        e->wait();
    // A timeout leaves finished below count; any false result leaves succeeded below it.
    r.ok = finished == count && succeeded == count;
    // Only a fully successful run with an end time is replayed. The model's time left is compared
    // with the true time left at 25, 50 and 75 % of the first unit's real time.
    if (r.ok && record.end_ms > 0) {
        const runestimate::ReplayFigures figures =
            runestimate::replay(runestimate::model(shape), record.events, record.end_ms, {0.25, 0.5, 0.75});
        r.left_errors = figures.errors;
        r.longest_still_s = figures.longest_still_ms / 1000.0;
        if (!record_dir.isEmpty())
            write_recording(record_dir + QStringLiteral("/progress_%1.txt").arg(kind), kind, shape, record);
    }
    // E.g. "3 of 4 units upgraded".
    if (!r.ok)
        r.note = QStringLiteral("%1 of %2 units upgraded").arg(succeeded).arg(count);

    QList<double> line_s, chip_s;
    QString error;
    // The simulator is ended for failed runs too; a failure here replaces the earlier note and
    // leaves the floor at 0.
    if (!units.finish(&line_s, &chip_s, &error)) {
        r.ok = false;
        r.note = error;
        return r;
    }
    for (int i = 0; i < count; ++i) {
        const double pause_s = engines[i]->prescribed_pause_ms() / 1000.0;
        const double floor_s = line_s[i] + pause_s + chip_s[i];
        if (floor_s > r.floor_s) {
            r.floor_s = floor_s;
            r.line_s = line_s[i];
            r.pause_s = pause_s;
            r.chip_s = chip_s[i];
        }
    }
    return r;
}

// Upgrades one simulated 2.4 GHz device through the process-wide hidapi table and the UpgradeHid
// singleton. The floor is the report count times the per-report bus time plus the re-enumeration
// delays, with no flash part.
bench::RunResult run_hid(int count, bool small, bool paced, const QString &dir)
{
    bench::RunResult r;
    r.kind = "hid";
    r.units = count;
    // A skipped count keeps wall_s at 0, so the table shows only the note, and main does not count
    // it as a failure because the note starts with "skipped".
    if (count != 1) {
        r.note = "skipped: one 2.4 GHz device per program";
        return r;
    }
    // --small gives the skipped head plus 3000 bytes; otherwise the head plus 480 KiB.
    const int image = small ? kHidImageSkip + 3000 : kHidRealisticBytes;
    if (!pkgmaker::write_hid_package(dir + "/app/Upgrade", kHidHd, kHidNew, image)) {
        r.note = "package not written";
        return r;
    }
    // The table is pointed at the simulation and the simulation reset before identity, delay and
    // pacing are set, so no earlier state carries in.
    cv_hid_set_api(hid_sim_api());
    hid_sim_reset();
    HidSimIdentity id;
    id.mcu_ver = kHidOld;
    id.hd_ver = kHidHd;
    hid_sim_set_identity(id);
    hid_sim_set_delay_ms(kHidReenumerationMs);
    // Unpaced reports take no bus time, so the line part of the floor becomes 0.
    const int report_us = paced ? kHidReportUs : 0;
    hid_sim_set_report_us(report_us);
    bool ok = false;
    int finished = 0;
    QEventLoop loop;
    // Any finish ends the loop; r.ok later requires exactly one finish with a true result.
    QObject::connect(UpgradeHid::get_instance(), &UpgradeHid::signal_upg_finished, &loop, [&](bool result) {
        ok = result;
        ++finished;
        loop.quit();
    });
    // Hang guard: a quit from here leaves finished at 0, so the run fails.
    QTimer::singleShot(kRunGuardMs, &loop, &QEventLoop::quit);
    const Usage before = process_usage();
    QElapsedTimer wall;
    wall.start();
    // If the job does not start, the loop never runs and ok stays false.
    if (hid_upgrade_job_start(dir + "/app/Upgrade/Upgrade_pack_2.4G/_img_controller_.bin"))
        loop.exec();
    r.wall_s = wall.nsecsElapsed() / 1e9;
    const Usage after = process_usage();
    // Usage is read before the job is released, so its release is not in the CPU figure.
    hid_upgrade_job_release();
    r.cpu_s = after.cpu_s - before.cpu_s;
    r.peak_rss_mib = after.peak_rss_mib;
    r.ok = ok && finished == 1;
    if (!r.ok)
        r.note = "upgrade failed";
    // The device leaves and comes back once as its boot loader.
    r.pause_s = hid_sim_boot_entries() * kHidReenumerationMs / 1000.0;
    // Every report one after the other: a page's answer follows its last frame.
    r.line_s = (hid_sim_writes().size() + hid_sim_reads().size()) * (report_us / 1e6);
    r.floor_s = r.line_s + r.pause_s;
    UpgradeHid::destroy_instance();
    return r;
}

// The child: one run, one JSON line on standard output.
int run_one(const QString &kind, int count, bool small, bool paced, const QString &record_dir)
{
    // Each child gets its own temporary directory, removed when dir goes out of scope after the
    // JSON is written.
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // Sets BREVANT_APP_DIR to the temporary app directory, under whose Upgrade folder both run
    // functions write their package.
    qputenv("BREVANT_APP_DIR", (dir.path() + "/app").toLocal8Bit());
    QDir().mkpath(dir.path() + "/app/Upgrade");
    const bench::RunResult r = kind == "hid" ? run_hid(count, small, paced, dir.path())
                                             : run_serial(kind, count, small, paced, dir.path(), record_dir);
    // One compact JSON line on standard output is all the parent reads. A failed run still exits 0
    // with ok false, which the parent tells apart from a child that never reported.
    const QByteArray json = QJsonDocument(r.to_json()).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(json.constData(), 1, static_cast<size_t>(json.size()), stdout);
    std::fflush(stdout);
    return 0;
}

// Takes comma-separated counts from 1 to 64, skipping empty parts, e.g. "1,,4" gives 1 and 4 while
// "0,2" or "" fails; counts parsed before a bad part stay in out.
bool parse_list(const QString &text, QList<int> *out)
{
    for (const QString &part : text.split(',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = part.toInt(&ok);
        if (!ok || n < 1 || n > 64)
            return false;
        out->append(n);
    }
    return !out->isEmpty();
}

}  // namespace

int main(int argc, char **argv)
{
    app_limit_malloc_arenas();
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QList<int> counts{1, 2, 4, 8};
    QStringList kinds = kKinds;
    // --pace and --no-pace set paced in order, so the later one wins for bench runs.
    bool small = false, paced = true, json = false, verbose = false;
    QString record_dir;
    QString run_kind;
    int run_count = 0;
    int soak_cycles = 0;
    int soak_upgrades = -1;
    bool soak_realistic = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString a = args[i];
        // Options that need a value and lack one fall through to the unknown-option error.
        const bool has_value = i + 1 < args.size();
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--units" && has_value) {
            counts.clear();
            if (!parse_list(args[++i], &counts)) {
                std::fprintf(stderr, "brevantse-bench: --units takes counts from 1 to 64, e.g. 1,2,4,8\n");
                return 2;
            }
        } else if (a == "--kinds" && has_value) {
            kinds = args[++i].split(',', Qt::SkipEmptyParts);
            for (const QString &k : kinds) {
                if (!kKinds.contains(k)) {
                    std::fprintf(stderr, "brevantse-bench: unknown kind %s\n", qPrintable(k));
                    return 2;
                }
            }
        } else if (a == "--small") {
            small = true;
        } else if (a == "--no-pace") {
            paced = false;
        } else if (a == "--record" && has_value) {
            record_dir = QDir(args[++i]).absolutePath();
        } else if (a == "--verbose") {
            verbose = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--soak" && has_value) {
            soak_cycles = args[++i].toInt();
            if (soak_cycles < 1) {
                std::fprintf(stderr, "brevantse-bench: --soak takes a number of cycles\n");
                return 2;
            }
        } else if (a == "--upgrades" && has_value) {
            bool ok = false;
            soak_upgrades = args[++i].toInt(&ok);
            if (!ok || soak_upgrades < 0) {
                std::fprintf(stderr, "brevantse-bench: --upgrades takes a count\n");
                return 2;
            }
        } else if (a == "--realistic") {
            soak_realistic = true;
        } else if (a == "--pace") {
            paced = true;
        } else if (a == "--run" && i + 2 < args.size()) {
            run_kind = args[++i];
            run_count = args[++i].toInt();
        } else {
            std::fprintf(stderr, "brevantse-bench: unknown or incomplete option %s (try --help)\n", qPrintable(a));
            return 2;
        }
    }
    // Soak mode comes before --run and the series; options such as --units and --kinds are parsed
    // but not used there.
    if (soak_cycles > 0) {
        if (!verbose)
            qInstallMessageHandler(quiet_messages);
        bench::SoakOptions options;
        options.cycles = soak_cycles;
        // By default a quarter of the cycles, rounded down, e.g. 10 cycles give 2; an explicit
        // count is capped at the number of cycles.
        options.upgrades = qMin(soak_cycles, soak_upgrades < 0 ? soak_cycles / 4 : soak_upgrades);
        options.small = !soak_realistic;
        // Soak pacing depends only on whether --pace was given, not on paced, so soak runs are
        // unpaced unless asked while bench runs are paced by default.
        options.paced = args.contains("--pace");
        const bench::SoakResult r = bench::run_soak(options);
        const QByteArray text = json ? QJsonDocument(r.to_json()).toJson(QJsonDocument::Indented)
                                     : r.text().toLocal8Bit();
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        return r.ok() ? 0 : 1;
    }
    // The child side, started by the loop below with --run KIND COUNT.
    if (!run_kind.isEmpty()) {
        if (!verbose)
            qInstallMessageHandler(quiet_messages);
        return run_one(run_kind, run_count, small, paced, record_dir);
    }

    QList<bench::RunResult> runs;
    for (const QString &kind : kinds) {
        for (int n : counts) {
            // Runs are sequential: each child is waited for before the next one starts.
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            QStringList child_args{"--run", kind, QString::number(n)};
            if (small)
                child_args << "--small";
            if (!paced)
                child_args << "--no-pace";
            if (verbose)
                child_args << "--verbose";
            // Only one-unit runs get --record, one recording file per kind.
            if (!record_dir.isEmpty() && n == 1)
                child_args << "--record" << record_dir;
            child.start(QCoreApplication::applicationFilePath(), child_args);
            bench::RunResult r;
            r.kind = kind;
            r.units = n;
            // A successful parse replaces r with the child's result, including its own kind and
            // units.
            if (child.waitForFinished(kRunGuardMs + kSimulatorEndGuardMs) && child.exitCode() == 0) {
                const QJsonDocument doc = QJsonDocument::fromJson(child.readAllStandardOutput().trimmed());
                if (doc.isObject())
                    r = bench::RunResult::from_json(doc.object());
                else
                    r.note = "no report from the run";
            } else {
                // A child past the guard, or one ending with a nonzero code, is killed (a no-op if
                // it already ended) and counted as failed.
                child.kill();
                child.waitForFinished(kSimulatorEndGuardMs);
                r.note = "run did not end";
            }
            runs << r;
            if (!json)
                std::fprintf(stderr, "%s x%d: %s\n", qPrintable(kind), n, r.ok ? "ok" : qPrintable("failed " + r.note));
        }
    }
    bool all_ok = true;
    QJsonArray array;
    for (const bench::RunResult &r : runs) {
        array.append(r.to_json());
        // Skipped runs, the 2.4 GHz device's counts above 1, do not make the exit code 1.
        all_ok = all_ok && (r.ok || r.note.startsWith("skipped"));
    }
    // The text form is the main table, a blank line, then the time-left table.
    const QByteArray text = json ? QJsonDocument(array).toJson(QJsonDocument::Indented)
                                 : (bench::format_table(runs) + '\n' + bench::format_left_table(runs)).toLocal8Bit();
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    return all_ok ? 0 : 1;
}
