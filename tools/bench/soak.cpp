/*
 * Runs a soak of the upgrade station against the unit simulator. It writes a headset package and
 * zips it, writes settings with no reachable server, and starts the simulator with one old unit
 * per planned upgrade plus kCurrentUnits current units, all unplugged; it then starts the station
 * watching only those units' link ports. Each cycle plugs one unit, waits for the station's last
 * line about its port, unplugs it and waits for the matching "left" line, sampling the station
 * process after the first and the last cycle. Afterwards the station is sent SIGINT, and its
 * collected output and the history file are counted into the SoakResult.
 */
#include "soak.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <QVector>

#include <csignal>
#include <functional>
#include <sys/types.h>

#include "app/settingmanage.h"
#include "package_writer.h"

namespace bench {

namespace {
// The same hardware version is written into the package and into every unit item.
constexpr char kHd[] = "H001";
// The package's versions; unit_item takes bsMcu and bsAvd from here for the units it describes.
const pkgmaker::Versions kVersions{"V1.1.0.5", "V1.0.2", "V1.1.0.6", "V1.0.2"};
// Units that hold the package's versions, plugged in turn between upgrades.
constexpr int kCurrentUnits = 2;
// Hang guards only; a cycle that needs them counts as missed.
constexpr int kStartGuardMs = 30000;
// The wait from plug to the station's last line; running out counts the cycle as missed, and the
// run goes on.
constexpr int kCycleGuardMs = 180000;
// Running out of this wait ends the run with a note naming the cycle.
constexpr int kLeaveGuardMs = 60000;
// Used for the station's exit in LineProcess::rest and for the simulator's exit.
constexpr int kEndGuardMs = 120000;
// Before each look at the station: its last unit's threads have been joined
// in the tick that reported it; this lets the process come to rest.
constexpr int kSettleMs = 500;

// A child process whose standard output is read line by line.
class LineProcess
{
public:
    QProcess process;
    // Every trimmed line read so far; wait_line only moves a cursor over it, so run_soak can still
    // count the whole output at the end.
    QStringList lines;

    // The next line from the cursor on that matches, within guardMs.
    bool wait_line(const std::function<bool(const QString &)> &match, int guardMs, QString *got = nullptr)
    {
        // The deadline counts from the call, and lines already buffered are scanned before it is
        // checked, so even a zero guard finds a line that is already there.
        const QDeadlineTimer guard(guardMs);
        for (;;) {
            read();
            while (m_next < lines.size()) {
                // The cursor also passes lines that do not match, so a later wait never sees lines
                // an earlier wait skipped.
                const QString line = lines[m_next++];
                if (match(line)) {
                    if (got)
                        *got = line;
                    return true;
                }
            }
            // Gives up on the deadline, or once the process has exited and every complete line it
            // wrote has been scanned.
            if (guard.hasExpired() || process.state() == QProcess::NotRunning)
                return false;
            // Sleeps at most 1000 ms and at least 1 ms per pass so the deadline and process state
            // are rechecked; with 2500 ms left it waits up to 1000 ms, with 0 left it waits 1 ms.
            process.waitForReadyRead(int(qBound<qint64>(1, guard.remainingTime(), 1000)));
        }
    }
    void read()
    {
        // Only complete lines are taken; a partial line stays buffered until its newline arrives
        // or rest() collects it.
        while (process.canReadLine())
            lines << QString::fromLocal8Bit(process.readLine()).trimmed();
    }
    void rest()
    {
        // Called after the station has been told to stop: waits for its exit, then keeps the
        // remaining full lines and any unterminated tail as one last line.
        process.waitForFinished(kEndGuardMs);
        read();
        const QByteArray tail = process.readAll();
        if (!tail.trimmed().isEmpty())
            lines << QString::fromLocal8Bit(tail).trimmed();
    }

private:
    // Index in lines of the next line wait_line examines.
    int m_next = 0;
};

// On Linux, reads VmRSS (in kB, turned into MiB) and Threads from /proc/<pid>/status and counts
// the entries of /proc/<pid>/fd; a status field that is not found stays -1. On other systems every
// field stays -1.
ProcessSample sample(qint64 pid)
{
    ProcessSample s;
#if defined(__linux__)
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    QFile status(proc + "/status");
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            // simplified() collapses the tabs and spaces after the key, so a line of the form
            // "VmRSS:  1234 kB" splits into key, number and unit; 1234 kB becomes about 1.21 MiB.
            const QList<QByteArray> cells = line.simplified().split(' ');
            if (cells.size() < 2)
                continue;
            if (cells[0] == "VmRSS:")
                s.rss_mib = cells[1].toDouble() / 1024.0;
            else if (cells[0] == "Threads:")
                s.threads = cells[1].toInt();
        }
    }
    s.descriptors = QDir(proc + "/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
#else
    (void)pid;
#endif
    return s;
}

QJsonObject sample_json(const ProcessSample &s)
{
    return QJsonObject{{"rss_mib", s.rss_mib}, {"descriptors", s.descriptors}, {"threads", s.threads}};
}

QString unit_item(int index, bool old)
{
    // Old units report a fixed MCU string instead of the package's; every unit carries the
    // package's MCU version as new-mcu. The serial is index + 1 padded to nine digits, so index 0
    // gives BS000000001.
    return QStringLiteral("type=k3720-BS,role=0,mcu=%1,avd=%2,hd=%3,sn=BS%4,new-mcu=%5")
        .arg(old ? "V1.0.3.2" : kVersions.bsMcu, kVersions.bsAvd, kHd)
        .arg(index + 1, 9, 10, QChar('0'))
        .arg(kVersions.bsMcu);
}

// Lines of the station about one port.
bool about(const QString &line, const QString &port)
{
    // Station lines are tab-separated with the port first; requiring the tab keeps ".../unit1"
    // from matching a line about ".../unit10".
    return line.startsWith(port + QLatin1Char('\t'));
}
// The station's last line about a unit plugged in: its result, or its plan
// when there is nothing to upgrade.
bool last_line(const QString &line, const QString &port)
{
    if (!about(line, port))
        return false;
    const QString what = line.section('\t', 1, 1);
    // Any "result ..." line ends a cycle, and so does a plan line whose third field is anything
    // but "upgrade" (for example "current"); a plan of "upgrade" is not the last line.
    return what.startsWith(QLatin1String("result ")) || (what == QLatin1String("plan") && line.section('\t', 2, 2) != "upgrade");
}
}  // namespace

bool SoakResult::ok() const
{
    // All checks must hold; with 200 cycles and 50 planned upgrades it needs seen 200, upgraded
    // 50, verified 50, current 150, nothing missed, no note and station exit code 0.
    return note.isEmpty() && missed == 0 && seen == cycles && upgraded == planned_upgrades
           && verified == planned_upgrades && current == cycles - planned_upgrades && station_exit == 0;
}

QJsonObject SoakResult::to_json() const
{
    return QJsonObject{{"cycles", cycles},     {"planned_upgrades", planned_upgrades},
                       {"seen", seen},         {"upgraded", upgraded},
                       {"verified", verified}, {"current", current},
                       {"missed", missed},     {"tally", tally},
                       {"station_exit", station_exit},
                       {"start", sample_json(start)},
                       {"end", sample_json(end)},
                       {"wall_s", wall_s},     {"ok", ok()},
                       {"log_bytes_start", log_bytes_start}, {"log_bytes", log_bytes},
                       {"note", note}};
}

QString SoakResult::text() const
{
    QString t;
    t += QStringLiteral("cycles %1, upgrades planned %2\n").arg(cycles).arg(planned_upgrades);
    t += QStringLiteral("seen %1  upgraded %2  verified %3  current %4  missed %5\n")
             .arg(seen).arg(upgraded).arg(verified).arg(current).arg(missed);
    t += QStringLiteral("station: %1, exit %2\n").arg(tally).arg(station_exit);
    t += QStringLiteral("            memory MiB  descriptors  threads\n");
    t += QStringLiteral("  start     %1  %2  %3\n").arg(start.rss_mib, 10, 'f', 2).arg(start.descriptors, 11).arg(start.threads, 7);
    t += QStringLiteral("  end       %1  %2  %3\n").arg(end.rss_mib, 10, 'f', 2).arg(end.descriptors, 11).arg(end.threads, 7);
    t += QStringLiteral("  growth    %1  %2  %3\n")
             .arg(end.rss_mib - start.rss_mib, 10, 'f', 2)
             .arg(end.descriptors - start.descriptors, 11)
             .arg(end.threads - start.threads, 7);
    t += QStringLiteral("log: %1 bytes after the first cycle, %2 bytes at the end\n").arg(log_bytes_start).arg(log_bytes);
    // On failure the note follows "FAILED"; trimmed() drops the trailing space when the note is
    // empty.
    t += QStringLiteral("wall %1 s; %2\n").arg(wall_s, 0, 'f', 1).arg(ok() ? QStringLiteral("ok") : (QStringLiteral("FAILED ") + note).trimmed());
    return t;
}

namespace {
// The station's log in its working directory, its rotated files included.
qint64 log_bytes(const QString &dir)
{
    qint64 total = 0;
    // Counts every file whose name starts with debuglog.txt; a directory without one gives 0.
    for (const QFileInfo &f : QDir(dir).entryInfoList({"debuglog.txt*"}, QDir::Files))
        total += f.size();
    return total;
}
}  // namespace

SoakResult run_soak(const SoakOptions &options)
{
    // On any setup failure the result returns early with a note and its counts left at zero, which
    // makes ok() false.
    SoakResult r;
    r.cycles = options.cycles;
    // Both temporary directories, with the package, settings and links, are removed when run_soak
    // returns.
    QTemporaryDir dir;
    if (!dir.isValid()) {
        r.note = "no temporary directory";
        return r;
    }
    const QString app = dir.path() + "/app";
    const QString zip = dir.path() + "/package.zip";
    // Port names are at most 63 characters: the links live in a short path.
    QTemporaryDir linkDir(QStringLiteral("/tmp/bvl-XXXXXX"));
    const QString links = linkDir.path();
    QDir().mkpath(app);
    // small keeps the default image sizes; otherwise the realistic ones are written.
    const pkgmaker::Sizes sizes = options.small ? pkgmaker::Sizes() : pkgmaker::Sizes::realistic();
    QString error;
    if (!pkgmaker::write_headset_package(dir.path() + "/package", kHd, kVersions, sizes)
        || !pkgmaker::zip_package(dir.path() + "/package", zip, &error)) {
        r.note = "package not written " + error;
        return r;
    }
    // No server anywhere: the station takes the package from the archive.
    qputenv("BREVANT_APP_DIR", app.toLocal8Bit());
    if (!SettingManage::write_encoded_settings("[Config]\nNet=0\nTestNet=http://127.0.0.1:9\nRequestTimeoutMs=2000\n")) {
        r.note = "settings not written";
        return r;
    }

    // Which cycles upgrade: spread over the run, the first one among them.
    QVector<bool> upgrade(options.cycles, false);
    // Cycle c upgrades when c * upgrades mod cycles is below upgrades: with 200 cycles and 50
    // upgrades that is cycles 0, 4, 8, … (50 in all); with upgrades at or above cycles every cycle
    // qualifies, capped at the requested count.
    for (int c = 0; c < options.cycles; ++c) {
        if (r.planned_upgrades < options.upgrades
            && (qint64(c) * options.upgrades) % options.cycles < options.upgrades) {
            upgrade[c] = true;
            ++r.planned_upgrades;
        }
    }
    // One old unit per upgrade (it stays current once upgraded), then the
    // current ones.
    QStringList simArgs{"--control", "--link-dir", links};
    if (options.paced)
        simArgs << "--pace";
    // Each old unit is plugged in exactly one cycle, since nextOld advances once per upgrade
    // cycle.
    const int units = r.planned_upgrades + kCurrentUnits;
    QStringList ports;
    for (int i = 0; i < units; ++i) {
        simArgs << "--unit" << unit_item(i, i < r.planned_upgrades);
        ports << QStringLiteral("%1/unit%2").arg(links).arg(i);
    }
    LineProcess sim;
    // The simulator's standard error passes straight to this process, so only its standard output
    // is parsed for answers.
    sim.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.process.start(QCoreApplication::applicationDirPath() + "/brevantse-unitsim", simArgs);
    if (!sim.process.waitForStarted(kStartGuardMs)) {
        r.note = "unit simulator did not start";
        return r;
    }
    // Sends one control line and waits for a line starting with the expected answer or with
    // "error"; it succeeds only if the line found is the answer. It shares the simulator's cursor,
    // so answers are consumed in order.
    const auto command = [&sim](const QString &line, const QString &answer) {
        sim.process.write((line + '\n').toLocal8Bit());
        QString got;
        return sim.wait_line([&answer](const QString &l) { return l.startsWith(answer) || l.startsWith("error"); },
                             kStartGuardMs, &got)
               && got.startsWith(answer);
    };
    // Every unit starts unplugged, so the station first sees each one when its cycle plugs it.
    for (int i = 0; i < units; ++i) {
        if (!command(QStringLiteral("unplug %1").arg(i), QStringLiteral("unplugged %1").arg(i))) {
            r.note = "unit simulator does not answer";
            return r;
        }
    }

    LineProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("BREVANT_APP_DIR", app);
    // The station watches only the listed link ports, with HID devices simulated as absent.
    env.insert("BREVANT_EXTRA_PORTS", ports.join(','));
    env.insert("BREVANT_ONLY_EXTRA_PORTS", "1");
    env.insert("BREVANT_HID_SIM", "absent");
    station.process.setProcessEnvironment(env);
    station.process.setWorkingDirectory(dir.path());
    station.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    station.process.start(QCoreApplication::applicationDirPath() + "/brevantse-upgrade",
                          {"update", "--watch", "--package", zip});
    if (!station.process.waitForStarted(kStartGuardMs)) {
        r.note = "station did not start";
        return r;
    }

    QElapsedTimer wall;
    wall.start();
    int nextOld = 0;
    int turn = 0;
    for (int c = 0; c < options.cycles; ++c) {
        // Upgrade cycles take the old units in order; the other cycles alternate between the
        // current units, so with 2 planned upgrades they use units 2, 3, 2, 3, …
        const int unit = upgrade[c] ? nextOld++ : r.planned_upgrades + (turn++ % kCurrentUnits);
        const QString port = ports[unit];
        if (!command(QStringLiteral("plug %1").arg(unit), QStringLiteral("plugged %1").arg(unit))) {
            r.note = "unit simulator does not answer";
            break;
        }
        // A missing last line only counts as missed; the unit is still unplugged and the run goes
        // on.
        if (!station.wait_line([&port](const QString &l) { return last_line(l, port); }, kCycleGuardMs))
            ++r.missed;
        if (!command(QStringLiteral("unplug %1").arg(unit), QStringLiteral("unplugged %1").arg(unit))) {
            r.note = "unit simulator does not answer";
            break;
        }
        // The leave line must be exactly the port, a tab and "left".
        if (!station.wait_line([&port](const QString &l) { return l == port + "\tleft"; }, kLeaveGuardMs)) {
            r.note = QStringLiteral("cycle %1: the station did not see the unit leave").arg(c + 1);
            break;
        }
        // With a single cycle, start and end come from the same sample.
        if (c == 0 || c + 1 == options.cycles) {
            QThread::msleep(kSettleMs);
            const ProcessSample now = sample(station.process.processId());
            if (c == 0) {
                r.start = now;
                r.log_bytes_start = log_bytes(dir.path());
            }
            if (c + 1 == options.cycles)
                r.end = now;
        }
    }
    // Wall time covers the cycles only, not setup or shutdown.
    r.wall_s = wall.nsecsElapsed() / 1e9;

    ::kill(pid_t(station.process.processId()), SIGINT);
    station.rest();
    // The exit code counts only after a normal exit; a crash gives -1.
    r.station_exit = station.process.exitStatus() == QProcess::NormalExit ? station.process.exitCode() : -1;
    // Closing its input gives the simulator end of file on its command stream before waiting for
    // it to exit.
    sim.process.closeWriteChannel();
    sim.process.waitForFinished(kEndGuardMs);

    // The branches are tried in order: tally keeps the last tally line; a second field of "result
    // ok" counts an upgrade; a plan of "current" counts a current unit; a second field starting
    // with "k3720" counts a unit seen.
    for (const QString &line : station.lines) {
        const QString what = line.section('\t', 1, 1);
        if (line.startsWith("tally\t"))
            r.tally = line;
        else if (what == "result ok")
            ++r.upgraded;
        else if (what == "plan" && line.section('\t', 2, 2) == "current")
            ++r.current;
        else if (line.section('\t', 1, 1).startsWith("k3720"))
            ++r.seen;
    }
    r.log_bytes = log_bytes(dir.path());
    QFile history(app + "/history.jsonl");
    if (history.open(QIODevice::ReadOnly)) {
        // Blank or unparsable lines give empty objects and count nothing; only records with result
        // "ok" and verified true count.
        for (const QByteArray &line : history.readAll().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value("result").toString() == "ok" && o.value("verified").toBool())
                ++r.verified;
        }
    }
    return r;
}

}  // namespace bench
