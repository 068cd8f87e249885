// brevantse-upgrade update --watch: the station against simulated units that
// are plugged and unplugged while it runs (in this process, each behind a
// link that names it on every terminal), with an offline package and no
// server.
#include <QtTest>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include "support/serverprocess.h"
#include "app/settingmanage.h"
#include "package_writer.h"
#include "support/clirun.h"
#include "support/testshard.h"
#include "unit_simulator.h"
#include "upgrade_protocol.h"

namespace {
constexpr int kProcessGuardMs = 300000;   // hang guard only
constexpr int kUnplugGuardMs = 10000;     // hang guard only
constexpr char kHd[] = "H001";
// The simulated 2.4 GHz device (in the command's process) reports v1.2.3.4
// on hardware H100 and the package's version once programmed.
constexpr char kHidHd[] = "H100";
constexpr char kHidNew[] = "v1.3.0.0";
constexpr char kHidSn[] = "12345678901";
// At a real device's pace (one report per 1 ms USB frame) its programming
// keeps it in its boot loader for seconds, long enough for discovery to see
// it away.
constexpr int kHidImageBytes = 160 * 1024;
const pkgmaker::Versions kVersions{"V1.1.0.5", "V1.0.2", "V1.1.0.6", "V1.0.2"};
// Older than the package; each reports the package's versions once its burn
// completed.
constexpr char kMasterOld[] =
    "type=k3720-BS,role=0,mcu=V1.0.3.2,avd=V1.0.2,hd=H001,sn=BS000000001,new-mcu=V1.1.0.5";
constexpr char kSlaveOld[] =
    "type=k3720-PU,role=1,mcu=V1.0.3.2,avd=V1.0.2,hd=H001,sn=PU000000002,new-mcu=V1.1.0.6";

struct Run : testsupport::CliRun
{
    Run(const testsupport::CliRun &run) : testsupport::CliRun(run) {}
    QStringList linesOf(const QString &port) const
    {
        return out.filter(QRegularExpression("^" + QRegularExpression::escape(port) + "\t"));
    }
    int indexOf(const QString &line) const { return out.indexOf(line); }
    // Qt's complaints about objects used on a thread it did not start or
    // does not own (a port opened on a plain thread, a timer stopped from
    // another one): each is a fault of the program, never noise.
    QStringList qtThreadWarnings() const
    {
        static const QRegularExpression warning(
            "QSocketNotifier: |QObject::(start|kill)Timer: |Timers cannot be (started|stopped) from another thread"
            "|Cannot create children for a parent that is in a different thread"
            "|Cannot (send|move) .*(different|another) thread");
        return err.split('\n').filter(warning);
    }
    QString dump() const { return QString("exit %1\n").arg(exitCode) + out.join('\n') + "\n--- stderr:\n" + err.right(4000); }
};

// The command with its standard output on a terminal (the live table) and
// its standard error on a pipe, run to its end. onOutput sees each line as
// the terminal shows it, escape sequences and all.
testsupport::CliRun runOnTerminal(const QStringList &args, const QString &workDir, const testsupport::CliEnv &env,
                                  const testsupport::CliLineHandler &onOutput)
{
    testsupport::CliRun r;
    int master = -1, slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return r;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    termios tio{};
    // As written: no carriage return added before each line feed.
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    QProcess p;
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        all.insert(it.key(), it.value());
    p.setProcessEnvironment(all);
    p.setWorkingDirectory(workDir);
    p.setStandardOutputFile(QString::fromLatin1(name));
    p.start(QStringLiteral(BREVANT_BUILD_DIR "/brevantse-upgrade"), args);
    QByteArray pending;
    const QDeadlineTimer guard(kProcessGuardMs);
    p.waitForStarted(kProcessGuardMs);
    // Both waits are bounded slices: the process's end, then the terminal's output.
    for (bool running = true;;) {
        running = running && !p.waitForFinished(50);
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, running ? 50 : 0) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                r.rawOut += QByteArray(buf, int(n));
                pending += QByteArray(buf, int(n));
                int nl;
                while ((nl = pending.indexOf('\n')) >= 0) {
                    const QString line = QString::fromLocal8Bit(pending.left(nl));
                    pending.remove(0, nl + 1);
                    r.out << line;
                    if (onOutput && running)
                        onOutput(line, p);
                }
                continue;
            }
        }
        if (!running)
            break;
        if (guard.hasExpired()) {
            p.kill();
            p.waitForFinished();
            ::close(master);
            ::close(slave);
            return r;
        }
    }
    ::close(master);
    ::close(slave);
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// A line of the live table as it stands on the terminal, without the
// cursor movements and line clearing.
QString shown(const QString &line)
{
    static const QRegularExpression control("\\x1b\\[[0-9]*[A-Za-z]|\\r");
    return QString(line).remove(control).trimmed();
}

// The drawings of the live table in which units are shown with an outcome
// that the tally below them has not counted yet; each a unit line and the
// tally.
QStringList tallyBehindTable(const QStringList &lines)
{
    static const QRegularExpression footer("^upgraded (\\d+)  current (\\d+)  failed (\\d+)");
    QStringList behind;
    QHash<QString, int> outcomes;   // of the units drawn since the last tally
    QStringList drawn;
    for (const QString &raw : lines) {
        const QString line = shown(raw);
        const QRegularExpressionMatch tally = footer.match(line);
        if (tally.hasMatch()) {
            if (outcomes.value("upgraded") > tally.captured(1).toInt()
                || outcomes.value("current") > tally.captured(2).toInt())
                behind << drawn.join(" | ") + " || " + line;
            outcomes.clear();
            drawn.clear();
            continue;
        }
        const QStringList cells = line.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        if (cells.size() >= 3) {
            ++outcomes[cells[2]];
            drawn << line;
        }
    }
    return behind;
}

// A temporary application directory with the package as an archive, and
// units that start unplugged until plug() is called.
class Station
{
public:
    Station()
    {
        qputenv("BREVANT_APP_DIR", app().toLocal8Bit());
        SettingManage::destroy_instance();
    }
    ~Station() { SettingManage::destroy_instance(); }

    QString app() const { return m_dir.path() + "/app"; }
    QString zip() const { return m_dir.path() + "/package.zip"; }
    QString link(int unit) const { return m_links.path() + QString("/unit%1").arg(unit); }

    // The 2.4 GHz device: absent unless plugHid() plugs it in.
    void plugHid(bool in)
    {
        QFile f(m_dir.path() + "/hid-plugged");
        if (in)
            QVERIFY(f.open(QIODevice::WriteOnly));
        else
            QVERIFY(f.remove());
    }

    bool prepare(const QList<std::string> &items, const pkgmaker::Sizes &sizes)
    {
        // No server: the package comes from the archive only.
        if (!SettingManage::write_encoded_settings("[Config]\nNet=0\nTestNet=http://127.0.0.1:9\nRequestTimeoutMs=2000\n"))
            return false;
        SettingManage::destroy_instance();
        QString error;
        if (!pkgmaker::write_headset_package(m_dir.path() + "/package", kHd, kVersions, sizes)
            || !pkgmaker::write_hid_package(m_dir.path() + "/package", kHidHd, kHidNew, kHidImageBytes)
            || !pkgmaker::zip_package(m_dir.path() + "/package", zip(), &error))
            return false;
        for (const std::string &item : items) {
            unitsim::UnitConfig config;
            std::string err;
            if (!unitsim::parse_unit_items(item, &config, &err))
                return false;
            const int unit = m_sim.add_unit(config, &err);
            if (unit < 0 || !m_sim.set_link(unit, link(unit).toStdString(), &err))
                return false;
            m_sim.unplug(unit);   // not running yet: at once
        }
        std::string err;
        return m_sim.start(&err);
    }
    bool plug(int unit)
    {
        std::string error;
        return m_sim.plug_back(unit, &error);
    }
    bool unplug(int unit)
    {
        m_sim.unplug(unit);
        return m_sim.wait_unplugged(unit, kUnplugGuardMs);
    }
    void clearFaults(int unit) { m_sim.clear_faults(unit); }
    int burnFrames(int unit)
    {
        return m_sim.with_unit(unit, [](unitsim::UnitModel &u) {
            return u.handler_as<unitsim::UpgradeProtocol>("upgrade")->frames();
        });
    }

    Run watch(const testsupport::CliLineHandler &onOutput)
    {
        return testsupport::runCli(args(), m_dir.path(), env(), onOutput, kProcessGuardMs);
    }
    // Server mode from here on: no archive; the settings point at the update
    // server on port (nothing listening there: unreachable).
    bool useServer(quint16 port)
    {
        m_offline = false;
        SettingManage::destroy_instance();
        const bool ok = SettingManage::write_encoded_settings(
            QString("[Config]\nNet=0\nTestNet=http://127.0.0.1:%1\nRequestTimeoutMs=10000\n").arg(port));
        SettingManage::destroy_instance();
        return ok;
    }
    QString package() const { return m_dir.path() + "/package"; }
    // The same with its standard output on a terminal: the live table.
    Run watchOnTerminal(const testsupport::CliLineHandler &onOutput)
    {
        return runOnTerminal(args(), m_dir.path(), env(), onOutput);
    }

    // The history records of one unit, oldest first.
    QList<QJsonObject> history(const QString &sn) const
    {
        QList<QJsonObject> records;
        QFile f(app() + "/history.jsonl");
        if (!f.open(QIODevice::ReadOnly))
            return records;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value("sn").toString() == sn)
                records << o;
        }
        return records;
    }

private:
    QStringList args() const
    {
        return m_offline ? QStringList{"update", "--watch", "--package", zip()} : QStringList{"update", "--watch"};
    }
    testsupport::CliEnv env() const
    {
        QStringList links;
        for (int i = 0; i < m_sim.unit_count(); ++i)
            links << link(i);
        return {{"BREVANT_APP_DIR", app()},
                {"BREVANT_EXTRA_PORTS", links.join(',')},
                {"BREVANT_ONLY_EXTRA_PORTS", "1"},
                {"BREVANT_HID_SIM", QString("app,delay=50,report=1000,newmcu=%1,plugged=%2/hid-plugged").arg(kHidNew, m_dir.path())}};
    }

    bool m_offline = true;
    QTemporaryDir m_dir;
    // Port names are at most 63 characters: the links live in a short path.
    QTemporaryDir m_links{QStringLiteral("/tmp/bvl-XXXXXX")};
    unitsim::UnitSimulator m_sim;
};

void interrupt(QProcess &p)
{
    ::kill(pid_t(p.processId()), SIGINT);
}

bool threadChecked()
{
#if defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

bool isPlan(const QString &line, const QString &port, const QString &decision)
{
    return line.startsWith(port + "\tplan\t" + decision + "\t");
}
}  // namespace

class TestCliWatch : public QObject
{
    Q_OBJECT
private slots:
    void init() { BREVANT_SHARD_ROW(); }
    void unitArrivesDuringAnothersUpgrade();
    void unitUnpluggedMidRunIsUpgradedOnReturn();
    void ctrlCWithRunsInProgress_data();
    void ctrlCWithRunsInProgress();
    void liveTableAndTallyOfOneStep();
    void hidDeviceIsTakenOnce_data();
    void hidDeviceIsTakenOnce();
    void hidDeviceUnpluggedDuringItsRun();
    void againstTheServer_data();
    void againstTheServer();
};

// A master is upgraded; a slave plugged in meanwhile is taken at once and
// upgraded beside it. The master, left plugged in, is taken once: its burn
// is not repeated while the slave's runs and ends.
//
// The order is made by the units, not by the clock: the slave is plugged in
// from the start but silent until the master's run has begun, and the
// master does not answer its read-back (its run goes on) until the slave
// has been taken.
void TestCliWatch::unitArrivesDuringAnothersUpgrade()
{
    Station station;
    QVERIFY(station.prepare({std::string(kMasterOld) + ",no-return=1", std::string(kSlaveOld) + ",fault=silent"},
                            pkgmaker::Sizes::realistic()));
    const QString master = station.link(0), slave = station.link(1);
    QVERIFY(station.plug(0));
    QVERIFY(station.plug(1));
    int masterFrames = -1;
    bool slaveAnswers = false;
    bool masterRunningAtSlave = false;
    const Run r = station.watch([&](const QString &line, QProcess &p) {
        if (!slaveAnswers && isPlan(line, master, "upgrade")) {
            slaveAnswers = true;
            station.clearFaults(1);
        } else if (line == slave + "\tplan\tupgrade\tV1.0.3.2\tV1.0.2\tV1.1.0.6\tV1.0.2") {
            masterRunningAtSlave = masterFrames < 0;
            // The master comes back from its restart.
            station.clearFaults(0);
        } else if (line == master + "\tresult ok") {
            masterFrames = station.burnFrames(0);
        } else if (line == slave + "\tresult ok") {
            interrupt(p);
        }
    });
    QVERIFY2(r.exitCode == 0, qPrintable(r.dump()));
    QCOMPARE(r.qtThreadWarnings(), QStringList());
    QVERIFY(slaveAnswers);
    QCOMPARE(r.linesOf(master).filter("\tplan\t"),
             QStringList{master + "\tplan\tupgrade\tV1.0.3.2\tV1.0.2\tV1.1.0.5\tV1.0.2"});
    QCOMPARE(r.linesOf(master).filter("\tresult "), QStringList{master + "\tresult ok"});
    QCOMPARE(r.linesOf(master).filter("\tread-back\t"), QStringList{master + "\tread-back\tV1.1.0.5\tV1.0.2"});
    QCOMPARE(r.linesOf(slave).filter("\tresult "), QStringList{slave + "\tresult ok"});
    // The slave was taken while the master's run went on.
    QVERIFY2(masterRunningAtSlave, qPrintable(r.dump()));
    // Plugged in all along, the master was taken once.
    QCOMPARE(r.out.filter(QRegularExpression("^" + QRegularExpression::escape(master) + "\tk3720-BS\t")).size(), 1);
    QCOMPARE(station.burnFrames(0), masterFrames);
    QVERIFY(r.linesOf(master).filter("\tleft").isEmpty());
    QCOMPARE(r.out.last(), QString("tally\tupgraded 2\tcurrent 0\tfailed 0"));
    QCOMPARE(station.history("BS000000001").size(), 1);
    QCOMPARE(station.history("PU000000002").size(), 1);
    QCOMPARE(station.history("PU000000002").value(0).value("source").toString(), QString("update"));
    QVERIFY(station.history("PU000000002").value(0).value("verified").toBool());
}

// Unplugged in the middle of its burn, the unit is reported interrupted; on
// its return it is taken afresh, upgraded and verified. Both runs are in the
// history, and the station ends with the unit current.
void TestCliWatch::unitUnpluggedMidRunIsUpgradedOnReturn()
{
    Station station;
    QVERIFY(station.prepare({kMasterOld}, pkgmaker::Sizes::realistic()));
    const QString master = station.link(0);
    QVERIFY(station.plug(0));
    bool unplugged = false, interrupted = false, left = false, back = false;
    const Run r = station.watch([&](const QString &line, QProcess &p) {
        if (!unplugged && isPlan(line, master, "upgrade")) {
            // Once the burn has begun.
            QVERIFY(QTest::qWaitFor([&] { return station.burnFrames(0) > 0; }, kProcessGuardMs));
            unplugged = true;
            QVERIFY(station.unplug(0));
        }
        interrupted = interrupted || line == master + "\tresult interrupted";
        left = left || line == master + "\tleft";
        if (!back && interrupted && left) {
            back = true;
            QVERIFY(station.plug(0));
        }
        if (back && line == master + "\tresult ok")
            interrupt(p);
    });
    QVERIFY2(r.exitCode == 0, qPrintable(r.dump()));
    QCOMPARE(r.qtThreadWarnings(), QStringList());
    QVERIFY(back);
    const QStringList lines = r.linesOf(master);
    QCOMPARE(lines.filter("\tresult "), (QStringList{master + "\tresult interrupted", master + "\tresult ok"}));
    QCOMPARE(lines.filter("\tplan\tupgrade\t").size(), 2);
    QCOMPARE(lines.filter("\tread-back\t"), QStringList{master + "\tread-back\tV1.1.0.5\tV1.0.2"});
    QCOMPARE(r.out.last(), QString("tally\tupgraded 1\tcurrent 0\tfailed 1"));
    const QList<QJsonObject> runs = station.history("BS000000001");
    QCOMPARE(runs.size(), 2);
    QCOMPARE(runs[0].value("result").toString(), QString("interrupted"));
    QCOMPARE(runs[1].value("result").toString(), QString("ok"));
    QVERIFY(runs[1].value("verified").toBool());
}

void TestCliWatch::ctrlCWithRunsInProgress_data()
{
    QTest::addColumn<int>("interrupts");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("tally");
    QTest::newRow("once: the run ends") << 1 << 0 << "ok" << "tally\tupgraded 1\tcurrent 0\tfailed 0";
    QTest::newRow("twice: the run is interrupted") << 2 << 130 << "interrupted"
                                                   << "tally\tupgraded 0\tcurrent 0\tfailed 1";
}

// Ctrl-C while a unit's burn runs: the station takes no unit plugged in
// after it and lets the run end; a second Ctrl-C interrupts the run as
// update does. Either way the tally closes the output.
void TestCliWatch::ctrlCWithRunsInProgress()
{
    QFETCH(int, interrupts);
    QFETCH(int, exitCode);
    QFETCH(QString, result);
    QFETCH(QString, tally);
    Station station;
    QVERIFY(station.prepare({kMasterOld, kSlaveOld}, pkgmaker::Sizes::realistic()));
    const QString master = station.link(0), slave = station.link(1);
    QVERIFY(station.plug(0));
    int sent = 0;
    const Run r = station.watch([&](const QString &line, QProcess &p) {
        if (sent == 0 && isPlan(line, master, "upgrade")) {
            QVERIFY(QTest::qWaitFor([&] { return station.burnFrames(0) > 0; }, kProcessGuardMs));
            ++sent;
            interrupt(p);
        } else if (line == "stopping") {
            // Too late to be taken.
            QVERIFY(station.plug(1));
            if (sent < interrupts) {
                ++sent;
                interrupt(p);
            }
        }
    });
    QCOMPARE(sent, interrupts);
    QVERIFY2(r.exitCode == exitCode, qPrintable(r.dump()));
    QCOMPARE(r.qtThreadWarnings(), QStringList());
    QCOMPARE(r.linesOf(master).filter("\tresult "), QStringList{master + "\tresult " + result});
    QVERIFY(r.linesOf(slave).isEmpty());
    QCOMPARE(station.burnFrames(1), 0);
    QCOMPARE(r.out.last(), tally);
    QCOMPARE(station.history("BS000000001").value(0).value("result").toString(), result);
}

// On a terminal: the table of the units present and the tally below it are
// drawn together, so a unit is never shown with an outcome the tally has
// not counted yet.
void TestCliWatch::liveTableAndTallyOfOneStep()
{
    Station station;
    QVERIFY(station.prepare({kMasterOld, kSlaveOld}, pkgmaker::Sizes()));
    QVERIFY(station.plug(0));
    QVERIFY(station.plug(1));
    bool sent = false;
    const Run r = station.watchOnTerminal([&](const QString &line, QProcess &p) {
        if (!sent && shown(line).startsWith("upgraded 2  current 0  failed 0")) {
            sent = true;
            interrupt(p);
        }
    });
    QVERIFY2(r.exitCode == 0, qPrintable(r.dump()));
    QCOMPARE(r.qtThreadWarnings(), QStringList());
    QCOMPARE(shown(r.out.last()), QString("tally\tupgraded 2\tcurrent 0\tfailed 0"));
    // Both units were shown upgraded on the table.
    QVERIFY2(!r.out.filter(QRegularExpression("unit1\\s+k3720-PU\\s+upgraded\\s")).isEmpty(), qPrintable(r.dump()));
    QVERIFY2(!r.out.filter(QRegularExpression("unit0\\s+k3720-BS\\s+upgraded\\s")).isEmpty(), qPrintable(r.dump()));
    const QStringList behind = tallyBehindTable(r.out);
    QVERIFY2(behind.isEmpty(), qPrintable(behind.join('\n')));
}

void TestCliWatch::hidDeviceIsTakenOnce_data()
{
    QTest::addColumn<bool>("atStart");
    QTest::newRow("plugged in at the start") << true;
    QTest::newRow("arriving during a serial unit's run") << false;
}

// The 2.4 GHz device is upgraded once and verified; its trip to the boot
// loader and back during its run is no departure. Left plugged in while a
// serial unit comes and is upgraded, it is not taken again; unplugged, it
// leaves, and on its return it is taken afresh and found current.
void TestCliWatch::hidDeviceIsTakenOnce()
{
    QFETCH(bool, atStart);
    Station station;
    QVERIFY(station.prepare({kMasterOld, kSlaveOld}, pkgmaker::Sizes()));
    const QString master = station.link(0), slave = station.link(1);
    if (atStart)
        station.plugHid(true);
    QVERIFY(station.plug(0));
    bool hidIn = atStart, hidDone = false, hidOut = false, hidBack = false;
    const Run r = station.watch([&](const QString &line, QProcess &p) {
        if (!hidIn && isPlan(line, master, "upgrade")) {
            hidIn = true;
            station.plugHid(true);
        } else if (!hidDone && line == "HID\tleft") {
            // Taken for a departure during its own run: end at once.
            interrupt(p);
        } else if (line == "HID\tresult ok") {
            hidDone = true;
            QVERIFY(station.plug(1));
        } else if (hidDone && !hidOut && line == slave + "\tresult ok") {
            hidOut = true;
            station.plugHid(false);
        } else if (hidOut && !hidBack && line == "HID\tleft") {
            hidBack = true;
            station.plugHid(true);
        } else if (hidBack && isPlan(line, "HID", "current")) {
            interrupt(p);
        }
    });
    QVERIFY2(r.exitCode == 0, qPrintable(r.dump()));
    QCOMPARE(r.qtThreadWarnings(), QStringList());
    QVERIFY2(hidBack, qPrintable(r.dump()));
    const QStringList hid = r.linesOf("HID");
    QCOMPARE(hid.filter("\tplan\t"), (QStringList{"HID\tplan\tupgrade\tv1.2.3.4\t\tv1.3.0.0\t",
                                                  "HID\tplan\tcurrent\tv1.3.0.0\t\tv1.3.0.0\t"}));
    QCOMPARE(hid.filter("\tresult "), QStringList{"HID\tresult ok"});
    QCOMPARE(hid.filter("\tread-back\t"), QStringList{"HID\tread-back\tv1.3.0.0\t"});
    // It left once: when it was unplugged, after its result.
    QCOMPARE(hid.filter(QRegularExpression("\tleft$")), QStringList{"HID\tleft"});
    QVERIFY2(r.indexOf("HID\tleft") > r.indexOf(slave + "\tresult ok"), qPrintable(r.dump()));
    QCOMPARE(r.out.last(), QString("tally\tupgraded 3\tcurrent 1\tfailed 0"));
    const QList<QJsonObject> runs = station.history(kHidSn);
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs[0].value("result").toString(), QString("ok"));
    QVERIFY(runs[0].value("verified").toBool());
    QCOMPARE(runs[0].value("mcu_after").toString(), QString(kHidNew));
}

// Unplugged during its run, the 2.4 GHz device is reported interrupted, as a
// serial unit is; on its return it is taken afresh, upgraded and verified.
void TestCliWatch::hidDeviceUnpluggedDuringItsRun()
{
    Station station;
    QVERIFY(station.prepare({kMasterOld}, pkgmaker::Sizes()));
    station.plugHid(true);
    bool out = false, back = false;
    const Run r = station.watch([&](const QString &line, QProcess &p) {
        if (!out && isPlan(line, "HID", "upgrade")) {
            out = true;
            station.plugHid(false);
        } else if (out && !back && line == "HID\tleft") {
            back = true;
            station.plugHid(true);
        } else if (back && line == "HID\tresult ok") {
            interrupt(p);
        }
    });
    QVERIFY2(r.exitCode == 0, qPrintable(r.dump()));
    QCOMPARE(r.qtThreadWarnings(), QStringList());
    const QStringList hid = r.linesOf("HID");
    QCOMPARE(hid.filter("\tresult "), (QStringList{"HID\tresult interrupted", "HID\tresult ok"}));
    QCOMPARE(hid.filter("\tplan\tupgrade\t").size(), 2);
    QCOMPARE(hid.filter("\tread-back\t"), QStringList{"HID\tread-back\tv1.3.0.0\t"});
    QCOMPARE(r.out.last(), QString("tally\tupgraded 1\tcurrent 0\tfailed 1"));
    const QList<QJsonObject> runs = station.history(kHidSn);
    QCOMPARE(runs.size(), 2);
    QCOMPARE(runs[0].value("result").toString(), QString("interrupted"));
    QCOMPARE(runs[1].value("result").toString(), QString("ok"));
    QVERIFY(runs[1].value("verified").toBool());
}

void TestCliWatch::againstTheServer_data()
{
    QTest::addColumn<bool>("reachable");
    QTest::newRow("server up") << true;
    QTest::newRow("server unreachable") << false;
}

// Without an archive every unit that arrives is checked against the update
// server as its card would be, upgraded and verified. With the server out
// of reach each unit fails on its own, saying why, and the station goes on
// taking the units that come after.
void TestCliWatch::againstTheServer()
{
    if (threadChecked())
        QSKIP("the update client's replies cross Qt's network thread, which the thread checker cannot see");
    QFETCH(bool, reachable);
    Station station;
    QVERIFY(station.prepare({kMasterOld, kSlaveOld}, pkgmaker::Sizes()));
    ServerProcess server;
    const quint16 port = server.start({"--package", station.package()});
    QVERIFY(port);
    if (!reachable)
        server.stop();
    QVERIFY(station.useServer(port));
    const QString master = station.link(0), slave = station.link(1);
    QVERIFY(station.plug(0));
    const QString outcome = reachable ? "\tresult ok" : "\tplan\tcheck-failed\t";
    const Run r = station.watch([&](const QString &line, QProcess &p) {
        if (line.startsWith(master + outcome))
            QVERIFY(station.plug(1));
        else if (line.startsWith(slave + outcome))
            interrupt(p);
    });
    QVERIFY2(r.exitCode == (reachable ? 0 : 1), qPrintable(r.dump()));
    QCOMPARE(r.qtThreadWarnings(), QStringList());
    if (reachable) {
        QCOMPARE(r.linesOf(master).filter("\tplan\t"),
                 QStringList{master + "\tplan\tupgrade\tV1.0.3.2\tV1.0.2\tV1.1.0.5\tV1.0.2"});
        QCOMPARE(r.linesOf(master).filter("\tread-back\t"), QStringList{master + "\tread-back\tV1.1.0.5\tV1.0.2"});
        QCOMPARE(r.linesOf(slave).filter("\tread-back\t"), QStringList{slave + "\tread-back\tV1.1.0.6\tV1.0.2"});
        QCOMPARE(r.out.last(), QString("tally\tupgraded 2\tcurrent 0\tfailed 0"));
        // Each unit was asked for by its own serial number.
        const QByteArray requests = server.requests().join('\n');
        QVERIFY2(requests.contains("sn=" + QByteArray("BS000000001").toHex())
                     && requests.contains("sn=" + QByteArray("PU000000002").toHex()),
                 requests.constData());
        QVERIFY(station.history("PU000000002").value(0).value("verified").toBool());
    } else {
        for (const QString &unit : {master, slave}) {
            QCOMPARE(r.linesOf(unit).filter("\tresult "), QStringList());
            QVERIFY2(r.err.contains(unit + ": package check failed: the update server did not answer: "),
                     qPrintable(r.dump()));
        }
        QCOMPARE(r.out.last(), QString("tally\tupgraded 0\tcurrent 0\tfailed 2"));
    }
}

QTEST_GUILESS_MAIN(TestCliWatch)
#include "test_cli_watch.moc"
