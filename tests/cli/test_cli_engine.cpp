/*
 * Runs the command-line program as a child process against simulated units and packages built in
 * temporary directories. Each check uses what that run leaves behind: standard output lines, the
 * exit code (0 success, 1 failed run, 2 usage error), messages on standard error, debuglog.txt and
 * the records in history.jsonl. runCli points the program at the package through BREVANT_APP_DIR
 * and adds a simulated serial port or HID device through the environment when given. Serial tests
 * start a SimUnit from an item string and read back what its upgrade handler received, and HID
 * tests describe the device in the BREVANT_HID_SIM string.
 */
#include <QtTest>

#include "app/settingmanage.h"
#include "history/upgradehistory.h"
#include "support/enginefixture.h"
#include "support/clirun.h"
#include "support/testshard.h"
#include "upgrade_protocol.h"

using namespace enginetest;

namespace {
// Only long enough to catch a hung zip, not a timing check.
constexpr int kProcessGuardMs = 240000;   // hang guard only
constexpr char kUnitItems[] = "type=k3720-BS,mcu=v1.0.0.0,hd=H001,avd=v1.0.0,sn=BS000000001,new-mcu=v2.0.0.0";

using Run = testsupport::CliRun;

// verbose: the whole log on standard error (--verbose), as the checks of
// engine trace lines need it.
Run runCli(const QStringList &args, const QString &appDir, const QString &extraPorts = QString(),
           const QString &hidSim = QString(), bool verbose = true)
{
    testsupport::CliEnv env{{"BREVANT_APP_DIR", appDir}};
    if (!extraPorts.isEmpty())
        env.insert("BREVANT_EXTRA_PORTS", extraPorts);
    if (!hidSim.isEmpty())
        env.insert("BREVANT_HID_SIM", hidSim);
    // -v goes before the command's own arguments.
    return testsupport::runCli(verbose ? QStringList{"-v"} + args : args, appDir, env);
}

// The unit lines of a listing.
QStringList unitLines(const Run &r)
{
    // Unit lines are tab-separated, while the other output lines have no tab.
    return r.out.filter(QStringLiteral("\t"));
}

void writeVersionFile(const Package &pkg)
{
    QFile f(pkg.root() + "/Upgrade/Upgrade_pack/K3720_upg.ini");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[upgrade]\nlist=H001\n\n[H001]\n"
            "BS_MCU_APP=v2.0.0.0\nBS_AVD_APP=v1.0.0\nPU_MCU_APP=v2.1.0.0\nPU_AVD_APP=v1.0.0\n");
}

QByteArray receivedMcu(SimUnit &unit)
{
    return unit.sim().with_unit(0, [](unitsim::UnitModel &u) {
        const auto &s = u.handler_as<unitsim::UpgradeProtocol>("upgrade")->mcu().stream;
        // This is the MCU byte stream collected by unit 0's upgrade handler; callers compare only
        // its first image-size bytes.
        return QByteArray(reinterpret_cast<const char *>(s.data()), int(s.size()));
    });
}
}  // namespace

class TestCliEngine : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { LogCapture::install(); }
    void init() { BREVANT_SHARD_ROW(); }
    void listShowsTheUnit();
    void upgradeRunsAndReports();
    void upgradeFailureIsReported();
    void upgradeOfALyingUnitFails_data();
    void upgradeOfALyingUnitFails();
    void upgradeFromAPackageFile();
    void quietByDefault_data();
    void quietByDefault();
    void switchRoleBuildsTheOtherRolesRecord();
    void switchRoleNeedsTheSetting();
    void countryCodeIsPrinted();
    void hidUpgradeRuns();
    void hidUpgradeWithoutImageFails();
    void hidUpgradeReadsTheDeviceBack_data();
    void hidUpgradeReadsTheDeviceBack();
    void usageErrors_data();
    void usageErrors();
};

void TestCliEngine::listShowsTheUnit()
{
    Package pkg;
    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    const Run r = runCli({"list", "--rounds", "2"}, pkg.root(), unit.path());
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    // Standard output carries the unit lines and nothing else.
    QCOMPARE(r.out, QStringList{unit.path() + "\tk3720-BS\tv1.0.0.0\tH001\tv1.0.0\tBS000000001\t0\t0"});
}

void TestCliEngine::upgradeRunsAndReports()
{
    Package pkg;
    writeVersionFile(pkg);
    const QByteArray mcu = pattern(3000, 1);
    pkg.write("app.bin", mcu);
    pkg.write("dsp_0x00200000.dat", pattern(1500, 2));
    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    const Run r = runCli({"upgrade", "--port", unit.path()}, pkg.root());
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    // Besides progress lines, the output holds the identity line, the unit and package versions,
    // the read-back versions and the result.
    QVERIFY(r.out.size() > 5);
    QVERIFY(r.out.at(0).startsWith(unit.path() + "\tk3720-BS\t"));
    QCOMPARE(r.out.at(1), QString("unit-versions\tv1.0.0.0\tv1.0.0"));
    QCOMPARE(r.out.at(2), QString("package-versions\tv2.0.0.0\tv1.0.0"));
    QCOMPARE(r.out.at(3), QString("progress 0"));
    QCOMPARE(r.out.at(r.out.size() - 3), QString("progress 100"));
    // Identified again after the run: it reports the package's versions.
    QCOMPARE(r.out.at(r.out.size() - 2), QString("read-back-versions\tv2.0.0.0\tv1.0.0"));
    QCOMPARE(r.out.last(), QString("result ok"));
    QStringList warnings;
    const QList<UpgradeHistory::Line> lines = UpgradeHistory(pkg.root() + "/history.jsonl").read(&warnings);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].record.result, QString("ok"));
    QVERIFY(lines[0].record.verified);
    QCOMPARE(lines[0].record.mcu_after, QString("v2.0.0.0"));
    QCOMPARE(lines[0].record.avd_after, QString("v1.0.0"));
    QCOMPARE(receivedMcu(unit).left(mcu.size()), mcu);

    // The unit now reports the package's version.
    const Run after = runCli({"list", "--rounds", "2"}, pkg.root(), unit.path());
    QVERIFY2(after.exitCode == 0, qPrintable(after.err));
    QCOMPARE(unitLines(after).size(), 1);
    QCOMPARE(unitLines(after).at(0).split('\t').at(2), QString("v2.0.0.0"));
}

void TestCliEngine::upgradeFailureIsReported()
{
    Package pkg;
    writeVersionFile(pkg);
    pkg.write("app.bin", pattern(3000, 3));
    pkg.write("dsp_0x00200000.dat", pattern(1500, 4));
    SimUnit unit;
    // refuse-packet=0 makes the unit refuse the first MCU packet, so the run fails before reaching
    // 100 %.
    QVERIFY(unit.start(std::string(kUnitItems) + ",refuse-packet=0"));
    const Run r = runCli({"upgrade", "--port", unit.path()}, pkg.root());
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out.last(), QString("result failed"));
    QVERIFY(!r.out.contains("progress 100"));
    QVERIFY(r.err.contains("send mcu upg file pack cmd err"));
}

// Units that accept every packet but do not run the package afterwards:
// the engine's success alone is no upgrade.
void TestCliEngine::upgradeOfALyingUnitFails_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("mcuAfter");
    QTest::newRow("keeps its old version") << "keep-version=1"
                                           << "flashed, but the unit reports v1.0.0.0 after the restart" << "v1.0.0.0";
    QTest::newRow("does not come back") << "no-return=1" << "did not come back within 3 s" << "";
}

void TestCliEngine::upgradeOfALyingUnitFails()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    QFETCH(QString, mcuAfter);
    Package pkg;
    writeVersionFile(pkg);
    pkg.write("app.bin", pattern(3000, 1));
    pkg.write("dsp_0x00200000.dat", pattern(1500, 2));
    SimUnit unit;
    QVERIFY(unit.start(std::string(kUnitItems) + "," + fault.toStdString()));
    // A 3 s read-back wait matches the "within 3 s" message, and it is unset right after so later
    // runs use the default.
    qputenv("BREVANT_READBACK_WAIT_MS", "3000");
    const Run r = runCli({"upgrade", "--port", unit.path()}, pkg.root());
    qunsetenv("BREVANT_READBACK_WAIT_MS");
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.out.contains("progress 100"));   // the engine saw every packet accepted
    QCOMPARE(r.out.last(), QString("result failed"));
    QVERIFY2(r.err.contains(message), qPrintable(r.err.right(2000)));
    QStringList warnings;
    const QList<UpgradeHistory::Line> lines = UpgradeHistory(pkg.root() + "/history.jsonl").read(&warnings);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].record.result, QString("failed"));
    QVERIFY(!lines[0].record.verified);
    QCOMPARE(lines[0].record.failed_step, message);
    // Without a return from the restart nothing is read back, so mcu_after stays empty.
    QCOMPARE(lines[0].record.mcu_after, mcuAfter);
}

// --package: the unpacked tree is gone; the archive brings it back as a
// download would, and the run upgrades from it.
void TestCliEngine::upgradeFromAPackageFile()
{
    Package pkg;
    writeVersionFile(pkg);
    const QByteArray mcu = pattern(3000, 5);
    pkg.write("app.bin", mcu);
    pkg.write("dsp_0x00200000.dat", pattern(1500, 6));
    const QString zip = pkg.root() + "/offline.zip";
    QProcess zipper;
    zipper.setWorkingDirectory(pkg.root() + "/Upgrade");
    // Only the contents of Upgrade go into the archive, and the tree is removed next, so the
    // images can come only from the zip.
    zipper.start("zip", {"-q", "-r", zip, "."});
    QVERIFY(zipper.waitForFinished(kProcessGuardMs) && zipper.exitCode() == 0);
    QVERIFY(QDir(pkg.root() + "/Upgrade").removeRecursively());
    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    const Run r = runCli({"upgrade", "--port", unit.path(), "--package", zip}, pkg.root());
    QVERIFY2(r.exitCode == 0, qPrintable(r.err.right(2000)));
    QCOMPARE(r.out.at(2), QString("package-versions\tv2.0.0.0\tv1.0.0"));
    QCOMPARE(r.out.last(), QString("result ok"));
    QCOMPARE(receivedMcu(unit).left(mcu.size()), mcu);

    // A missing archive fails the run (exit 1), not the usage check (exit 2).
    const Run missing = runCli({"upgrade", "--port", unit.path(), "--package", pkg.root() + "/none.zip"}, pkg.root());
    QCOMPARE(missing.exitCode, 1);
    QCOMPARE(missing.out.last(), QString("result failed"));
    QVERIFY(missing.err.contains("no package file"));
}

// Without --verbose standard error carries what a person must see (the
// failed step), not the engine's trace; debuglog.txt always has the trace.
void TestCliEngine::quietByDefault_data()
{
    QTest::addColumn<bool>("verbose");
    QTest::newRow("quiet") << false;
    QTest::newRow("--verbose") << true;
}

void TestCliEngine::quietByDefault()
{
    QFETCH(bool, verbose);
    Package pkg;
    writeVersionFile(pkg);
    pkg.write("app.bin", pattern(3000, 3));
    pkg.write("dsp_0x00200000.dat", pattern(1500, 4));
    SimUnit unit;
    // refuse-packet=2 makes the unit refuse packet 2; after 4 refusals the run fails with the step
    // message checked below.
    QVERIFY(unit.start(std::string(kUnitItems) + ",refuse-packet=2"));
    const Run r = runCli({"upgrade", "--port", unit.path()}, pkg.root(), QString(), QString(), verbose);
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out.last(), QString("result failed"));
    QVERIFY2(r.err.contains("upgrade failed at: MCU stage, packet 2 refused 4 times"), qPrintable(r.err.right(2000)));
    // Engine trace lines reach standard error only with --verbose, but debuglog.txt has them
    // either way.
    QCOMPARE(r.err.contains("send mcu upg file pack cmd err"), verbose);
    QCOMPARE(r.err.contains("Start try finish avd burn before start upg"), verbose);
    QFile log(pkg.root() + "/debuglog.txt");
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    QVERIFY(logged.contains("send mcu upg file pack cmd err"));
    QVERIFY(logged.contains("Start try finish avd burn before start upg"));
    // Discovery's probe sessions meet the FIFO they share: the pool's own
    // notice of that is no message for a person.
    SimUnit idle;
    QVERIFY(idle.start(kUnitItems));
    const Run listed = runCli({"list", "--rounds", "2"}, pkg.root(), idle.path(), QString(), verbose);
    QCOMPARE(listed.exitCode, 0);
    QCOMPARE(listed.err.contains("fifo already exists!"), verbose);
}

void TestCliEngine::switchRoleBuildsTheOtherRolesRecord()
{
    Package pkg;
    const QString slaveMcu = pkg.root() + "/Upgrade/Upgrade_pack/SLAVE_HEADSET/H001/MCU";
    QVERIFY(QDir().mkpath(slaveMcu));
    {
        QFile f(slaveMcu + "/slave.bin");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pattern(2500, 7));
        QFile d(slaveMcu + "/dsp_0x00200000.dat");
        QVERIFY(d.open(QIODevice::WriteOnly));
        d.write(pattern(700, 8));
    }
    writeVersionFile(pkg);
    // MS_Func=1 in the encoded settings enables --switch-role; switchRoleNeedsTheSetting sets 0
    // and expects a refusal.
    QVERIFY(SettingManage::write_encoded_settings("[Config]\nMS_Func=1\n"));
    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    const int framesBefore = unit.framesReceived();
    const Run r = runCli({"upgrade", "--port", unit.path(), "--switch-role"}, pkg.root());
    QCOMPARE(r.out.at(1), QString("unit-versions\tV0.0.0.0\tV0.0.0.0"));
    QCOMPARE(r.out.at(2), QString("package-versions\tv2.1.0.0\tv1.0.0"));
    // Both unit versions are made up, so the AVD stage is due as well; the
    // package here has no AVD images, and the run is refused before a burn
    // byte is sent.
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out.last(), QString("result failed"));
    QVERIFY2(r.err.contains("upgrade file missing:") || r.err.contains("avd upgrade not available"),
             qPrintable(r.err.right(2000)));
    // Exactly one more frame reached the unit: the identification, with no upgrade frame.
    QCOMPARE(unit.framesReceived(), framesBefore + 1);   // the identification only
}

void TestCliEngine::switchRoleNeedsTheSetting()
{
    Package pkg;
    writeVersionFile(pkg);
    QVERIFY(SettingManage::write_encoded_settings("[Config]\nMS_Func=0\n"));
    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    const Run r = runCli({"upgrade", "--port", unit.path(), "--switch-role"}, pkg.root());
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out.last(), QString("result failed"));
    QVERIFY(r.err.contains("role switching is disabled"));
}

void TestCliEngine::countryCodeIsPrinted()
{
    Package pkg;
    SimUnit unit;
    QVERIFY(unit.start("type=k3720pro-BS,rtx=1,country=1a"));
    const Run r = runCli({"country-code", "--port", unit.path()}, pkg.root());
    QCOMPARE(r.exitCode, 0);
    // The unit's country item 1a is printed in hex as 0x1a, and it is the only output line.
    QCOMPARE(r.out, QStringList{"0x1a"});
}

void TestCliEngine::hidUpgradeRuns()
{
    Package pkg;
    const QString dir = pkg.root() + "/Upgrade/Upgrade_pack_2.4G";
    QVERIFY(QDir().mkpath(dir));
    QFile image(dir + "/_img_controller_.bin");
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.write(pattern(40000, 9));
    image.close();
    // The HID device is simulated from the string "app,delay=50"; the image is read from
    // Upgrade_pack_2.4G.
    const Run r = runCli({"hid-upgrade"}, pkg.root(), QString(), "app,delay=50");
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.contains("progress 100"));
    QCOMPARE(r.out.last(), QString("result ok"));
}

void TestCliEngine::hidUpgradeWithoutImageFails()
{
    Package pkg;
    const Run r = runCli({"hid-upgrade"}, pkg.root(), QString(), "app,delay=50");
    QCOMPARE(r.exitCode, 1);
    // Without an image the only output line is the result line.
    QCOMPARE(r.out, QStringList{"result failed"});
    QVERIFY(r.err.contains("no 2.4 GHz image"));
}

// After its run the 2.4 GHz device is identified again: only the package's
// version for its hardware counts. One that keeps its old version, or does
// not come back from its restart, fails with what it reports.
void TestCliEngine::hidUpgradeReadsTheDeviceBack_data()
{
    QTest::addColumn<QString>("hidSim");
    QTest::addColumn<QString>("readBack");   // the read-back line; empty: none
    QTest::addColumn<QString>("message");    // why it failed; empty: upgraded
    QTest::newRow("reports the package's version")
        << "app,delay=50,newmcu=v1.3.0.0" << "read-back-versions\tv1.3.0.0" << "";
    QTest::newRow("keeps its old version") << "app,delay=50" << "read-back-versions\tv1.2.3.4"
                                           << "flashed, but the unit reports v1.2.3.4 after the restart";
    QTest::newRow("does not come back") << "app,delay=50,noreturn" << "" << "did not come back within 3 s";
}

void TestCliEngine::hidUpgradeReadsTheDeviceBack()
{
    QFETCH(QString, hidSim);
    QFETCH(QString, readBack);
    QFETCH(QString, message);
    Package pkg;
    // The simulated device is hardware H100, a slave, at v1.2.3.4.
    const QString dir = pkg.root() + "/Upgrade/Upgrade_pack_2.4G";
    QVERIFY(QDir().mkpath(dir));
    QFile image(dir + "/_img_controller_.bin");
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.write(pattern(40000, 9));
    image.close();
    QFile versions(dir + "/K3720_upg.ini");
    QVERIFY(versions.open(QIODevice::WriteOnly));
    versions.write("[upgrade]\nlist=H100\n[H100]\nBS_MCU_APP=v1.3.0.0\nPU_MCU_APP=v1.3.0.0\n");
    versions.close();
    qputenv("BREVANT_READBACK_WAIT_MS", "3000");
    // The run is not verbose, so the failure message must still reach standard error.
    const Run r = runCli({"hid-upgrade"}, pkg.root(), QString(), hidSim, false);
    qunsetenv("BREVANT_READBACK_WAIT_MS");
    const bool ok = message.isEmpty();
    QCOMPARE(r.exitCode, ok ? 0 : 1);
    QVERIFY(r.out.contains("progress 100"));   // the job saw every frame accepted
    QCOMPARE(r.out.filter("read-back-versions"), readBack.isEmpty() ? QStringList() : QStringList{readBack});
    QCOMPARE(r.out.last(), QString(ok ? "result ok" : "result failed"));
    if (!ok)
        QVERIFY2(r.err.contains(message), qPrintable(r.err.right(2000)));
    QStringList warnings;
    const QList<UpgradeHistory::Line> lines = UpgradeHistory(pkg.root() + "/history.jsonl").read(&warnings);
    QCOMPARE(lines.size(), 1);
    const UpgradeRecord &rec = lines[0].record;
    QCOMPARE(rec.source, QString("hid-upgrade"));
    QCOMPARE(rec.port, QString("HID"));
    QCOMPARE(rec.serial, QString("12345678901"));
    QCOMPARE(rec.mcu_before, QString("v1.2.3.4"));
    QCOMPARE(rec.hw, QString("H100"));
    QCOMPARE(rec.package_mcu, QString("v1.3.0.0"));
    QCOMPARE(rec.result, QString(ok ? "ok" : "failed"));
    QCOMPARE(rec.failed_step, message);
    QCOMPARE(rec.verified, ok);
    // section('\t', 1) takes the version from the read-back line, or gives an empty string when
    // there is none, which matches the empty mcu_after.
    QCOMPARE(rec.mcu_after, readBack.section('\t', 1));
}

void TestCliEngine::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("upgrade without port") << QStringList{"upgrade"};
    QTest::newRow("upgrade, unknown option") << QStringList{"upgrade", "--port", "x", "--bogus"};
    QTest::newRow("country-code without port") << QStringList{"country-code"};
    QTest::newRow("list, bad rounds") << QStringList{"list", "--rounds", "zero"};
    QTest::newRow("update, port without value") << QStringList{"update", "--port"};
    QTest::newRow("update, empty port") << QStringList{"update", "--dry-run", "--port="};
    QTest::newRow("update, flag with a value") << QStringList{"update", "--dry-run=1"};
    QTest::newRow("history, bad date") << QStringList{"history", "--since", "yesterday"};
    QTest::newRow("hid-upgrade, unknown option") << QStringList{"hid-upgrade", "--bogus"};
    QTest::newRow("no command") << QStringList{};
    QTest::newRow("unknown command") << QStringList{"no-such-command"};
}

void TestCliEngine::usageErrors()
{
    QFETCH(QStringList, args);
    Package pkg;
    const Run r = runCli(args, pkg.root());
    // Every usage error exits with 2 and prints nothing to standard output.
    QCOMPARE(r.exitCode, 2);
    QVERIFY(r.out.isEmpty());
}

QTEST_GUILESS_MAIN(TestCliEngine)
#include "test_cli_engine.moc"
