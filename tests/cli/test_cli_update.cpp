// brevantse-upgrade update: simulated units (in this process), the local
// update server or a local package, and the simulated 2.4 GHz device (in
// the command's process).
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/types.h>

#include "support/serverprocess.h"
#include "app/settingmanage.h"
#include "support/clirun.h"
#include "support/testshard.h"
#include "history/upgradehistory.h"
#include "cardflow/cardflow.h"
#include "avd_protocol.h"
#include "package_writer.h"
#include "rtx_protocol.h"
#include "unit_simulator.h"
#include "upgrade_protocol.h"

namespace {
constexpr int kProcessGuardMs = 300000;   // hang guard only
constexpr char kHd[] = "H001";
constexpr char kHidHd[] = "H100";
constexpr char kHidNew[] = "v1.3.0.0";
// Older than the package; each unit reports the package's versions once its
// burn completed.
constexpr char kMasterOld[] =
    "type=k3720-BS,role=0,mcu=V1.0.3.2,avd=V1.0.1,hd=H001,sn=BS000000001,new-mcu=V1.1.0.5,new-avd=V1.0.2";
constexpr char kSlaveOld[] =
    "type=k3720-PU,role=1,mcu=V1.0.3.2,avd=V1.0.2,hd=H001,sn=PU000000002,new-mcu=V1.1.0.6";
constexpr char kSlaveRtxOld[] =
    "type=k3720pro-PU,role=1,rtx=1,mcu=V1.0.3.2,avd=V1.0.1,hd=H001,sn=PU000000002,new-mcu=V1.1.0.6,new-avd=V1.0.2";
constexpr char kMasterCurrent[] = "type=k3720-BS,role=0,mcu=V1.1.0.5,avd=V1.0.2,hd=H001,sn=BS000000003";
// Only the AVD chip is older than the package.
constexpr char kMasterAvdOld[] =
    "type=k3720-BS,role=0,mcu=V1.1.0.5,avd=V1.0.1,hd=H001,sn=BS000000004,new-avd=V1.0.2";

const pkgmaker::Versions kVersions{"V1.1.0.5", "V1.0.2", "V1.1.0.6", "V1.0.2"};

QByteArray bytes(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), int(v.size()));
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A run of the command with the readings these tests make of its output.
struct Run : testsupport::CliRun
{
    Run(const testsupport::CliRun &run) : testsupport::CliRun(run) {}

    QStringList linesOf(const QString &port) const { return out.filter(QRegularExpression("^" + QRegularExpression::escape(port) + "\t")); }
    // Summary rows by port: type, serial, before, after, result, seconds.
    QMap<QString, QStringList> summary() const
    {
        QMap<QString, QStringList> rows;
        int header = -1;
        for (int i = 0; i < out.size() && header < 0; ++i) {
            if (out[i].startsWith("PORT ") && out[i].contains("RESULT"))
                header = i;
        }
        for (int i = header + 1; header >= 0 && i < out.size(); ++i) {
            const QStringList cells = out[i].split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
            if (cells.size() == 7)
                rows[cells[0]] = cells.mid(1);
        }
        return rows;
    }
    QString resultOf(const QString &port) const { return summary().value(port).value(4); }
};

// A temporary application directory, a package beside it and the units.
class Bench
{
public:
    Bench()
    {
        qputenv("BREVANT_APP_DIR", app().toLocal8Bit());
        SettingManage::destroy_instance();
    }
    ~Bench() { SettingManage::destroy_instance(); }

    QString app() const { return m_dir.path() + "/app"; }
    QString package() const { return m_dir.path() + "/package"; }

    // The package for every role and the 2.4 GHz device under dir.
    static bool writePackage(const QString &dir, const pkgmaker::Sizes &sizes)
    {
        return pkgmaker::write_headset_package(dir, kHd, kVersions, sizes)
            && pkgmaker::write_hid_package(dir, kHidHd, kHidNew);
    }
    void settings(const QString &ini) const
    {
        SettingManage::destroy_instance();
        QVERIFY(SettingManage::write_encoded_settings(ini));
    }
    // Local-upgrade mode: the package already unpacked beside the program.
    void localPackage(const pkgmaker::Sizes &sizes = pkgmaker::Sizes())
    {
        QVERIFY(writePackage(app() + "/Upgrade", sizes));
        settings("[Config]\nLocalUpgrade=1\n");
    }

    bool startUnits(const QList<std::string> &items)
    {
        for (const std::string &item : items) {
            unitsim::UnitConfig config;
            std::string error;
            if (!unitsim::parse_unit_items(item, &config, &error) || m_sim.add_unit(config, &error) < 0) {
                qWarning("unit %s: %s", item.c_str(), error.c_str());
                return false;
            }
        }
        std::string error;
        return m_sim.start(&error);
    }
    QString port(int unit) const { return QString::fromStdString(m_sim.device_path(unit)); }
    QString ports() const
    {
        QStringList list;
        for (int i = 0; i < m_sim.unit_count(); ++i)
            list << port(i);
        return list.join(',');
    }
    template <typename T, typename F> auto handler(int unit, const char *name, F read)
    {
        return m_sim.with_unit(unit, [&](unitsim::UnitModel &u) { return read(*u.handler_as<T>(name)); });
    }
    // Burn frames (0xA1..0xA4 of the MCU and DSP paths) a unit received.
    int burnFrames(int unit)
    {
        return handler<unitsim::UpgradeProtocol>(unit, "upgrade", [](const unitsim::UpgradeProtocol &p) {
            return p.frames();
        });
    }

    // Another command on the same application directory, started and left
    // running: it sees only the units in ports and no 2.4 GHz device.
    std::unique_ptr<QProcess> startBeside(const QStringList &args, const QString &ports)
    {
        QDir().mkpath(m_dir.path() + "/beside");
        return testsupport::startCli(QStringList{"-v"} + args, m_dir.path() + "/beside",
                                     {{"BREVANT_APP_DIR", app()},
                                      {"BREVANT_EXTRA_PORTS", ports},
                                      {"BREVANT_ONLY_EXTRA_PORTS", "1"},
                                      {"BREVANT_HID_SIM", "absent"}});
    }

    // Environment of the next update() runs besides the usual.
    QMap<QString, QString> extraEnv;

    // Runs the command; onOutput (when given) sees each standard-output line
    // as it comes and may act on the process.
    Run update(const QStringList &args, const QString &hidSim,
               const testsupport::CliLineHandler &onOutput = {})
    {
        testsupport::CliEnv env{{"BREVANT_APP_DIR", app()}, {"BREVANT_EXTRA_PORTS", ports()},
                                {"BREVANT_HID_SIM", hidSim}};
        for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it)
            env.insert(it.key(), it.value());
        // -v: some checks look for log lines on standard error.
        return testsupport::runCli(QStringList{"-v", "update"} + args, m_dir.path(), env, onOutput, kProcessGuardMs);
    }

private:
    QTemporaryDir m_dir;
    unitsim::UnitSimulator m_sim;
};

bool threadChecked()
{
#if defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}
} // namespace

class TestCliUpdate : public QObject
{
    Q_OBJECT
private slots:
    void init() { BREVANT_SHARD_ROW(); }
    void benchIsBroughtCurrent();
    void lyingUnitFailsAlone_data();
    void lyingUnitFailsAlone();
    void offlinePackage_data();
    void offlinePackage();
    void dryRunWithAPackageChangesNothing_data();
    void dryRunWithAPackageChangesNothing();
    void failingUnitFailsAlone();
    void failedDownloadFailsEveryUnit();
    void dryRunAndPorts_data();
    void dryRunAndPorts();
    void interruptStopsEveryEngine();
    void secondRunLeavesTheRunningPackage_data();
    void secondRunLeavesTheRunningPackage();
    void hidResultAfterTheGuardTime();
};

// A master headset, a slave headset with RTX, a current unit and the 2.4 GHz
// device against the update server: one run brings them current, the units
// hold the package images byte for byte, and a second run has nothing to do.
void TestCliUpdate::benchIsBroughtCurrent()
{
    if (threadChecked())
        QSKIP("the update client's replies cross Qt's network thread, which the thread checker cannot see");
    Bench bench;
    pkgmaker::Sizes sizes;
    sizes.avdAtt = 2000;
    QVERIFY(Bench::writePackage(bench.package(), sizes));
    ServerProcess server;
    const quint16 port = server.start({"--package", bench.package()});
    QVERIFY(port);
    bench.settings(QString("[Config]\nNet=0\nTestNet=http://127.0.0.1:%1\nRequestTimeoutMs=10000\n").arg(port));
    QVERIFY(bench.startUnits({kMasterOld, kSlaveRtxOld, kMasterCurrent}));
    const QString master = bench.port(0), slave = bench.port(1), current = bench.port(2);

    const Run r = bench.update({}, QString("app,delay=50,newmcu=") + kHidNew);
    QVERIFY2(r.exitCode == 0, qPrintable(r.out.join('\n') + r.err.right(3000)));
    QCOMPARE(r.linesOf(master).filter("\tplan\t"),
             QStringList{master + "\tplan\tupgrade\tV1.0.3.2\tV1.0.1\tV1.1.0.5\tV1.0.2"});
    QCOMPARE(r.linesOf(slave).filter("\tplan\t"),
             QStringList{slave + "\tplan\tupgrade\tV1.0.3.2\tV1.0.1\tV1.1.0.6\tV1.0.2"});
    QCOMPARE(r.linesOf(current).filter("\tplan\t"),
             QStringList{current + "\tplan\tcurrent\tV1.1.0.5\tV1.0.2\tV1.1.0.5\tV1.0.2"});
    QVERIFY(r.linesOf("HID").contains("HID\tplan\tupgrade\tv1.2.3.4\t\tv1.3.0.0\t"));
    for (const QString &p : {master, slave, QString("HID")}) {
        QCOMPARE(r.linesOf(p).filter("\tresult ").join('|'), p + "\tresult ok");
        QCOMPARE(r.linesOf(p).filter("\tprogress ").last(), p + "\tprogress 100");
    }
    QVERIFY(r.linesOf(current).filter("\tresult ").isEmpty());
    // A stage line whenever the stage changes, in the run's order; the
    // read-back's stages follow when the unit takes a moment to answer.
    const QMap<QString, QStringList> stages{{master, {"preparing", "mcu", "dsp", "avd"}},
                                            {slave, {"preparing", "mcu", "dsp", "rtx"}},
                                            {QString("HID"), {"mcu"}}};
    for (auto it = stages.begin(); it != stages.end(); ++it) {
        QStringList shown;
        for (const QString &line : r.linesOf(it.key()).filter("\tstage "))
            shown << line.section(' ', 1);
        QVERIFY2(shown.mid(0, it.value().size()) == it.value(), qPrintable(it.key() + ": " + shown.join(',')));
        for (const QString &after : shown.mid(it.value().size()))
            QVERIFY2(after == "restarting" || after == "checking", qPrintable(after));
    }

    const QMap<QString, QStringList> rows = r.summary();
    QCOMPARE(rows.size(), 4);
    QCOMPARE(rows[master].mid(0, 5), (QStringList{"k3720-BS", "BS000000001", "V1.0.3.2/V1.0.1", "V1.1.0.5/V1.0.2", "upgraded"}));
    QCOMPARE(rows[slave].mid(0, 5), (QStringList{"k3720pro-PU", "PU000000002", "V1.0.3.2/V1.0.1", "V1.1.0.6/V1.0.2", "upgraded"}));
    QCOMPARE(rows[current].mid(3, 2), (QStringList{"V1.1.0.5/V1.0.2", "current"}));
    QCOMPARE(rows["HID"].mid(2, 3), (QStringList{"v1.2.3.4", kHidNew, "upgraded"}));
    QCOMPARE(rows[current].value(5), QString("-"));
    QVERIFY(rows[master].value(5).toDouble() > 0);

    // Byte for byte: MCU and DSP of each role, the master's AVD chip, the
    // slave's RTX module.
    const QString pack = bench.package() + "/Upgrade_pack/";
    for (int unit : {0, 1}) {
        const QString dir = pack + (unit == 0 ? "MASTER_HEADSET/H001/" : "SLAVE_HEADSET/H001/");
        const QByteArray mcu = fileBytes(dir + "MCU/app.bin");
        const auto received = bench.handler<unitsim::UpgradeProtocol>(unit, "upgrade", [](const unitsim::UpgradeProtocol &p) {
            return qMakePair(bytes(p.mcu().stream), p.dsp_images());
        });
        QCOMPARE(received.first.left(mcu.size()), mcu);
        QCOMPARE(int(received.second.size()), 1);
        QCOMPARE(bytes(received.second[0]), fileBytes(dir + "MCU/dsp_0x00200000.dat"));
    }
    const auto avd = bench.handler<unitsim::AvdProtocol>(0, "avd", [&](const unitsim::AvdProtocol &p) {
        return QList<QByteArray>{bytes(p.chip().preloader()), bytes(p.chip().flash_loader()),
                                 bytes(p.chip().read_flash(pkgmaker::kAvdFirmwareAddr, quint32(sizes.avdFirmware))),
                                 bytes(p.chip().read_flash(pkgmaker::kAvdConfAddr, quint32(sizes.avdConf))),
                                 bytes(p.chip().read_flash(pkgmaker::kAvdAttAddr, quint32(sizes.avdAtt)))};
    });
    const QString masterAvd = pack + "MASTER_HEADSET/H001/AVD/";
    QCOMPARE(avd[0], fileBytes(masterAvd + "pre_loader.bin"));
    QCOMPARE(avd[1], fileBytes(masterAvd + "flash_loader.bin"));
    QCOMPARE(avd[2], pkgmaker::pattern(sizes.avdFirmware, pkgmaker::kMasterSeed + pkgmaker::SeedAvdFirmware));
    QCOMPARE(avd[3], pkgmaker::pattern(sizes.avdConf, pkgmaker::kMasterSeed + pkgmaker::SeedAvdConf));
    QCOMPARE(avd[4], pkgmaker::pattern(sizes.avdAtt, pkgmaker::kMasterSeed + pkgmaker::SeedAvdAtt));
    const auto rtx = bench.handler<unitsim::RtxProtocol>(1, "rtx", [&](const unitsim::RtxProtocol &p) {
        return QList<QByteArray>{bytes(p.chip().preloader()), bytes(p.chip().flash_loader()),
                                 bytes(p.chip().read_flash(pkgmaker::kRtxImageAddr, quint32(sizes.rtxImage)))};
    });
    const QString slaveRtx = pack + "SLAVE_HEADSET/H001/RTX/";
    QCOMPARE(rtx[0], fileBytes(slaveRtx + "pre_loader.bin"));
    QCOMPARE(rtx[1], fileBytes(slaveRtx + "flash_loader.bin"));
    QCOMPARE(rtx[2], pkgmaker::pattern(sizes.rtxImage, pkgmaker::kSlaveSeed + pkgmaker::SeedRtxImage));
    QCOMPARE(bench.burnFrames(2), 0);

    // Each unit asked once, as its card would: its serial number in the
    // card's form and its product kind. Units that share the headset package
    // waited for one download; the 2.4 GHz device has an archive of its own.
    QList<QByteArray> checks;
    for (const QByteArray &line : server.requests()) {
        if (line.startsWith("REQUEST POST /api/v1/upgrade/checkUpgrade "))
            checks << line;
    }
    QCOMPARE(checks.size(), 4);
    const QList<QPair<QByteArray, QByteArray>> asked{
        {"BS000000001", "K3720"}, {"PU000000002", "K3720-Rtx"}, {"BS000000003", "K3720"}, {"12345678901", "K3720-2.4G"}};
    for (const auto &sn : asked) {
        const QByteArray snField = "sn=" + cardflow::sn_text(sn.first.constData(), sn.first.size()).toLatin1() + " ";
        const QByteArray kind = "\"packageCode\":\"" + sn.second + "\"";
        QVERIFY2(std::any_of(checks.begin(), checks.end(),
                             [&](const QByteArray &l) { return l.contains(snField) && l.contains(kind); }),
                 snField + kind);
    }
    QCOMPARE(server.calls().filter(QRegularExpression("^GET /files/")).size(), 2);

    // Again: nothing to do. The simulated 2.4 GHz device lives in the
    // command's process and would start over at its old version, so it is
    // left unplugged this time.
    const int framesBefore = bench.burnFrames(0) + bench.burnFrames(1);
    const Run again = bench.update({}, "absent");
    QVERIFY2(again.exitCode == 0, qPrintable(again.out.join('\n')));
    const QMap<QString, QStringList> after = again.summary();
    QCOMPARE(after.size(), 3);
    for (const QString &p : {master, slave, current})
        QCOMPARE(after[p].value(4), QString("current"));
    QVERIFY(again.out.filter("\tresult ").isEmpty());
    QCOMPARE(bench.burnFrames(0) + bench.burnFrames(1), framesBefore);
}

// One unit refuses every packet: it fails alone, the other is upgraded, and
// the exit code says that not every unit is current.
void TestCliUpdate::failingUnitFailsAlone()
{
    Bench bench;
    bench.localPackage();
    QVERIFY(bench.startUnits({std::string(kMasterOld) + ",refuse-packet=0", kSlaveOld}));
    const QString failing = bench.port(0), fine = bench.port(1);
    const Run r = bench.update({}, "absent");
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.linesOf(failing).filter("\tresult "), QStringList{failing + "\tresult failed"});
    QCOMPARE(r.linesOf(fine).filter("\tresult "), QStringList{fine + "\tresult ok"});
    const QMap<QString, QStringList> rows = r.summary();
    QCOMPARE(rows[failing].mid(2, 3), (QStringList{"V1.0.3.2/V1.0.1", "V1.0.3.2/V1.0.1", "failed"}));
    QCOMPARE(rows[fine].mid(2, 3), (QStringList{"V1.0.3.2/V1.0.2", "V1.1.0.6/V1.0.2", "upgraded"}));
}

// A unit that accepted every packet but does not run the package after its
// restart (or does not come back) is no upgrade: it fails alone, with what
// it reports, in the output, the summary and the history.
void TestCliUpdate::lyingUnitFailsAlone_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("readBack");
    QTest::newRow("keeps its old version") << "keep-version=1"
                                           << "flashed, but the unit reports V1.0.3.2/V1.0.1 after the restart"
                                           << QStringList{"read-back\tV1.0.3.2\tV1.0.1"};
    QTest::newRow("does not come back") << "no-return=1" << "did not come back within 3 s" << QStringList();
}

void TestCliUpdate::lyingUnitFailsAlone()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    QFETCH(QStringList, readBack);
    Bench bench;
    bench.localPackage();
    QVERIFY(bench.startUnits({std::string(kMasterOld) + "," + fault.toStdString(), kSlaveOld}));
    const QString lying = bench.port(0), fine = bench.port(1);
    bench.extraEnv.insert("BREVANT_READBACK_WAIT_MS", "3000");
    const Run r = bench.update({}, "absent");
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.linesOf(lying).filter("\tprogress ").last(), lying + "\tprogress 100");
    readBack.replaceInStrings(QRegularExpression("^"), lying + "\t");
    QCOMPARE(r.linesOf(lying).filter("\tread-back\t"), readBack);
    QCOMPARE(r.linesOf(lying).filter("\tresult "), QStringList{lying + "\tresult failed"});
    QCOMPARE(r.linesOf(fine).filter("\tread-back\t"), QStringList{fine + "\tread-back\tV1.1.0.6\tV1.0.2"});
    QCOMPARE(r.linesOf(fine).filter("\tresult "), QStringList{fine + "\tresult ok"});
    QVERIFY2(r.err.contains(lying + ": " + message), qPrintable(r.err.right(3000)));
    QCOMPARE(r.resultOf(lying), QString("failed"));
    QStringList warnings;
    QMap<QString, UpgradeRecord> records;
    for (const UpgradeHistory::Line &l : UpgradeHistory(bench.app() + "/history.jsonl").read(&warnings))
        records[l.record.port] = l.record;
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[lying].result, QString("failed"));
    QCOMPARE(records[lying].failed_step, message);
    QVERIFY(!records[lying].verified);
    QCOMPARE(records[fine].result, QString("ok"));
    QVERIFY(records[fine].verified);
    QCOMPARE(records[fine].mcu_after, QString("V1.1.0.6"));
}

// --package: the archive from a file, no server at all (the settings point
// at a port nobody listens on). A unit it has nothing for is reported on its
// own; a damaged archive fails every check and leaves Upgrade/ as it was.
void TestCliUpdate::offlinePackage_data()
{
    QTest::addColumn<bool>("damaged");
    QTest::newRow("package file") << false;
    QTest::newRow("damaged package file") << true;
}

void TestCliUpdate::offlinePackage()
{
    QFETCH(bool, damaged);
    Bench bench;
    QVERIFY(Bench::writePackage(bench.package(), pkgmaker::Sizes()));
    const QString zip = bench.package() + "-file.zip";
    QString error;
    QVERIFY2(pkgmaker::zip_package(bench.package(), zip, &error), qPrintable(error));
    if (damaged) {
        QFile f(zip);
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.resize(f.size() / 2);
    }
    bench.settings("[Config]\nNet=0\nTestNet=http://127.0.0.1:9\nRequestTimeoutMs=2000\n");
    constexpr char kOtherHd[] = "type=k3720-BS,role=0,mcu=V1.0.3.2,avd=V1.0.1,hd=H009,sn=BS000000009";
    QVERIFY(bench.startUnits({kMasterOld, kOtherHd}));
    const QString fits = bench.port(0), other = bench.port(1);
    const Run r = bench.update({"--package", zip}, "absent");
    if (damaged) {
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.resultOf(fits), QString("check-failed"));
        QCOMPARE(r.resultOf(other), QString("check-failed"));
        QVERIFY2(r.err.contains("did not unpack"), qPrintable(r.err.right(2000)));
        QVERIFY(!QFileInfo::exists(bench.app() + "/Upgrade/Upgrade_pack/K3720_upg.ini"));
        QCOMPARE(bench.burnFrames(0), 0);
        return;
    }
    QVERIFY2(r.exitCode == 0, qPrintable(r.out.join('\n') + r.err.right(3000)));
    QCOMPARE(r.linesOf(fits).filter("\tplan\t"),
             QStringList{fits + "\tplan\tupgrade\tV1.0.3.2\tV1.0.1\tV1.1.0.5\tV1.0.2"});
    QCOMPARE(r.linesOf(fits).filter("\tresult "), QStringList{fits + "\tresult ok"});
    QCOMPARE(r.resultOf(fits), QString("upgraded"));
    QCOMPARE(r.linesOf(other).filter("\tplan\t").value(0).section('\t', 2, 2), QString("no-firmware"));
    QCOMPARE(r.resultOf(other), QString("no-firmware"));
    QCOMPARE(bench.burnFrames(1), 0);
}

namespace {
// Every file under dir (hidden ones too) by relative path, with its bytes.
QMap<QString, QByteArray> treeOf(const QString &dir)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(dir).relativeFilePath(path), fileBytes(path));
    }
    return files;
}
} // namespace

// update --dry-run --package: the archive gets the same checks and decides
// the plan, but the package installed in Upgrade/ stays byte for byte as it
// was, nothing is left beside it, and the temporary unpack is gone. A
// damaged archive is still a clear error.
void TestCliUpdate::dryRunWithAPackageChangesNothing_data()
{
    QTest::addColumn<bool>("damaged");
    QTest::newRow("package file") << false;
    QTest::newRow("damaged package file") << true;
}

void TestCliUpdate::dryRunWithAPackageChangesNothing()
{
    QFETCH(bool, damaged);
    Bench bench;
    bench.localPackage();   // installed: kVersions
    // The archive is newer than what is installed.
    const pkgmaker::Versions newer{"V1.2.0.5", "V1.0.3", "V1.2.0.6", "V1.0.3"};
    QVERIFY(pkgmaker::write_headset_package(bench.package(), kHd, newer));
    const QString zip = bench.package() + "-file.zip";
    QString error;
    QVERIFY2(pkgmaker::zip_package(bench.package(), zip, &error), qPrintable(error));
    if (damaged) {
        QFile f(zip);
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.resize(f.size() / 2);
    }
    const QString tmp = bench.package() + "-tmp";
    QVERIFY(QDir().mkpath(tmp));
    bench.extraEnv.insert("TMPDIR", tmp);
    constexpr char kOtherHd[] = "type=k3720-BS,role=0,mcu=V1.0.3.2,avd=V1.0.1,hd=H009,sn=BS000000009";
    QVERIFY(bench.startUnits({kMasterCurrent, kOtherHd}));
    const QString fits = bench.port(0), other = bench.port(1);
    const QMap<QString, QByteArray> before = treeOf(bench.app() + "/Upgrade");
    QVERIFY(before.contains("Upgrade_pack/K3720_upg.ini"));
    const QStringList appBefore = QDir(bench.app()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    const Run r = bench.update({"--dry-run", "--package", zip}, "absent");
    QCOMPARE(treeOf(bench.app() + "/Upgrade"), before);
    // Every command's start looks for an unpack a crash cut short, under the
    // download directory's lock file; nothing else may appear.
    QStringList appAfter = QDir(bench.app()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    appAfter.removeAll("Upgrade.lock");
    QCOMPARE(appAfter, appBefore);
    QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(bench.burnFrames(0) + bench.burnFrames(1), 0);
    if (damaged) {
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.resultOf(fits), QString("check-failed"));
        QCOMPARE(r.resultOf(other), QString("check-failed"));
        QVERIFY2(r.err.contains("did not unpack"), qPrintable(r.err.right(2000)));
        return;
    }
    QVERIFY2(r.exitCode == 0, qPrintable(r.out.join('\n') + r.err.right(3000)));
    // Decided against the archive: the unit current with the installed
    // package would be upgraded to the archive's versions.
    QCOMPARE(r.linesOf(fits).filter("\tplan\t"),
             QStringList{fits + "\tplan\tupgrade\tV1.1.0.5\tV1.0.2\tV1.2.0.5\tV1.0.3"});
    QCOMPARE(r.resultOf(fits), QString("would-upgrade"));
    QCOMPARE(r.linesOf(other).filter("\tplan\t").value(0).section('\t', 2, 2), QString("no-firmware"));
    QCOMPARE(r.resultOf(other), QString("no-firmware"));
}

// The server cannot hand out the archive: every unit that needs it fails
// its check clearly, and none is touched.
void TestCliUpdate::failedDownloadFailsEveryUnit()
{
    if (threadChecked())
        QSKIP("the update client's replies cross Qt's network thread, which the thread checker cannot see");
    Bench bench;
    QVERIFY(Bench::writePackage(bench.package(), pkgmaker::Sizes()));
    ServerProcess server;
    const quint16 port = server.start({"--package", bench.package(), "--mode", "download-fail"});
    QVERIFY(port);
    bench.settings(QString("[Config]\nNet=0\nTestNet=http://127.0.0.1:%1\nRequestTimeoutMs=10000\n").arg(port));
    QVERIFY(bench.startUnits({kMasterOld, kSlaveOld}));
    const Run r = bench.update({}, "absent");
    QCOMPARE(r.exitCode, 1);
    for (int unit : {0, 1}) {
        const QString p = bench.port(unit);
        QCOMPARE(r.linesOf(p).filter("\tplan\t").value(0).section('\t', 2, 2), QString("check-failed"));
        QCOMPARE(r.resultOf(p), QString("check-failed"));
        QCOMPARE(bench.burnFrames(unit), 0);
    }
}

void TestCliUpdate::dryRunAndPorts_data()
{
    // "@0" and "@1" stand for the two units' ports.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("results");   // per unit; "" = not in the summary
    QTest::addColumn<QStringList>("planned");   // ports with a plan line
    QTest::newRow("dry run") << QStringList{"--dry-run"} << 0 << QStringList{"would-upgrade", "would-upgrade"}
                             << QStringList{"@0", "@1"};
    QTest::newRow("one port") << QStringList{"--port", "@1"} << 0 << QStringList{"", "upgraded"}
                              << QStringList{"@1"};
    QTest::newRow("port repeated") << QStringList{"--dry-run", "--port", "@1", "--port=@0"} << 0
                                   << QStringList{"would-upgrade", "would-upgrade"} << QStringList{"@0", "@1"};
    QTest::newRow("a port that has no unit")
        << QStringList{"--dry-run", "--port=/dev/no-such-unit,@0"} << 1 << QStringList{"would-upgrade", ""}
        << QStringList{"@0"};
}

// --dry-run sends no upgrade command; --port limits the run to the named
// units, and a name without a unit fails.
void TestCliUpdate::dryRunAndPorts()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, results);
    QFETCH(QStringList, planned);
    Bench bench;
    bench.localPackage();
    QVERIFY(bench.startUnits({kMasterOld, kSlaveOld}));
    const QStringList ports{bench.port(0), bench.port(1)};
    auto resolve = [&ports](QStringList list) {
        for (QString &a : list)
            a.replace("@0", ports[0]).replace("@1", ports[1]);
        return list;
    };
    const Run r = bench.update(resolve(args), "absent");
    QTEST(r.exitCode, "exitCode");
    QStringList planLines;
    for (const QString &line : r.out.filter("\tplan\t"))
        planLines << line.section('\t', 0, 0);
    QCOMPARE(planLines, resolve(planned));
    for (int unit : {0, 1}) {
        QCOMPARE(r.resultOf(ports[unit]), results[unit]);
        if (results[unit] != "upgraded")
            QCOMPARE(bench.burnFrames(unit), 0);
    }
    if (args.join(' ').contains("no-such-unit")) {
        QCOMPARE(r.resultOf("/dev/no-such-unit"), QString("not-found"));
        QVERIFY(r.err.contains("no unit found on /dev/no-such-unit"));
    }
}

// Ctrl-C in the middle of two upgrades: each engine stops at its next wait,
// both units are reported as interrupted and neither as upgraded.
void TestCliUpdate::interruptStopsEveryEngine()
{
    Bench bench;
    bench.localPackage(pkgmaker::Sizes::realistic());
    QVERIFY(bench.startUnits({kMasterOld, kSlaveOld}));
    bool sent = false;
    const Run r = bench.update({}, "absent", [&sent](const QString &line, QProcess &p) {
        if (!sent && line.contains(QRegularExpression("\tprogress [1-9]"))) {
            sent = true;
            ::kill(pid_t(p.processId()), SIGINT);
        }
    });
    QVERIFY(sent);
    QCOMPARE(r.exitCode, 130);
    for (int unit : {0, 1}) {
        const QString port = bench.port(unit);
        QCOMPARE(r.linesOf(port).filter("\tresult "), QStringList{port + "\tresult interrupted"});
        QCOMPARE(r.resultOf(port), QString("interrupted"));
        // The unit still runs its old firmware.
        QCOMPARE(r.summary()[port].value(3), r.summary()[port].value(2));
    }
}

void TestCliUpdate::secondRunLeavesTheRunningPackage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("clears");   // the second run would empty the download directory
    QTest::newRow("dry run beside") << QStringList{"update", "--dry-run", "--rounds", "1"} << false;
    QTest::newRow("clearing run beside") << QStringList{"update", "--rounds", "1"} << true;
}

// Two processes on one data directory: one upgrades a unit's AVD chip from a
// downloaded package while a second update starts (a dry run, or a run that
// empties the download directory at its start). The first run's package
// stays in place and the unit gets its images byte for byte.
void TestCliUpdate::secondRunLeavesTheRunningPackage()
{
    QFETCH(QStringList, args);
    QFETCH(bool, clears);
    if (threadChecked())
        QSKIP("the update client's replies cross Qt's network thread, which the thread checker cannot see");
    Bench bench;
    const pkgmaker::Sizes sizes;
    QVERIFY(Bench::writePackage(bench.package(), sizes));
    ServerProcess server;
    const quint16 port = server.start({"--package", bench.package()});
    QVERIFY(port);
    bench.settings(QString("[Config]\nNet=0\nTestNet=http://127.0.0.1:%1\nRequestTimeoutMs=10000\n").arg(port));
    QVERIFY(bench.startUnits({kMasterAvdOld}));
    const QString unit = bench.port(0);

    std::unique_ptr<QProcess> beside;
    // Once the engine runs (its prelude reports 6 for a second or more),
    // before the chip is touched.
    const QRegularExpression running("^" + QRegularExpression::escape(unit) + "\tprogress [1-9]");
    const Run r = bench.update({}, "absent", [&](const QString &line, QProcess &) {
        if (!beside && running.match(line).hasMatch())
            beside = bench.startBeside(args, QString());
    });
    QVERIFY(beside);
    QVERIFY(beside->waitForFinished(kProcessGuardMs));
    const QString besideErr = QString::fromLocal8Bit(beside->readAllStandardError());
    QVERIFY2(r.exitCode == 0, qPrintable(r.out.join('\n') + r.err.right(3000) + besideErr.right(2000)));
    QCOMPARE(r.linesOf(unit).filter("\tresult "), QStringList{unit + "\tresult ok"});
    QCOMPARE(r.resultOf(unit), QString("upgraded"));
    QCOMPARE(besideErr.contains("download directory not emptied"), clears);
    QVERIFY(QFileInfo::exists(bench.app() + "/Upgrade/Upgrade_pack/K3720_upg.ini"));

    const auto avd = bench.handler<unitsim::AvdProtocol>(0, "avd", [&](const unitsim::AvdProtocol &p) {
        return QList<QByteArray>{bytes(p.chip().preloader()), bytes(p.chip().flash_loader()),
                                 bytes(p.chip().read_flash(pkgmaker::kAvdFirmwareAddr, quint32(sizes.avdFirmware))),
                                 bytes(p.chip().read_flash(pkgmaker::kAvdConfAddr, quint32(sizes.avdConf)))};
    });
    const QString masterAvd = bench.package() + "/Upgrade_pack/MASTER_HEADSET/H001/AVD/";
    QCOMPARE(avd[0], fileBytes(masterAvd + "pre_loader.bin"));
    QCOMPARE(avd[1], fileBytes(masterAvd + "flash_loader.bin"));
    QCOMPARE(avd[2], pkgmaker::pattern(sizes.avdFirmware, pkgmaker::kMasterSeed + pkgmaker::SeedAvdFirmware));
    QCOMPARE(avd[3], pkgmaker::pattern(sizes.avdConf, pkgmaker::kMasterSeed + pkgmaker::SeedAvdConf));
}

// The 2.4 GHz programming outlasts the upgrades' guard time: it is waited
// for, and its result still reaches the summary and the history.
void TestCliUpdate::hidResultAfterTheGuardTime()
{
    Bench bench;
    bench.localPackage();
    QVERIFY(bench.startUnits({kMasterCurrent}));
    bench.extraEnv.insert("BREVANT_UPDATE_GUARD_MS", "300");
    const Run r = bench.update({}, QString("app,delay=2000,newmcu=") + kHidNew);
    QVERIFY2(r.exitCode == 0, qPrintable(r.out.join('\n') + r.err.right(3000)));
    QVERIFY(r.err.contains("upgrades did not end in time"));
    QCOMPARE(r.linesOf("HID").filter("\tresult "), QStringList{"HID\tresult ok"});
    QCOMPARE(r.summary()["HID"].mid(2, 3), (QStringList{"v1.2.3.4", kHidNew, "upgraded"}));
    QStringList warnings;
    const QList<UpgradeHistory::Line> lines = UpgradeHistory(bench.app() + "/history.jsonl").read(&warnings);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].record.port, QString("HID"));
    QCOMPARE(lines[0].record.source, QString("update"));
    QCOMPARE(lines[0].record.result, QString("ok"));
}

QTEST_GUILESS_MAIN(TestCliUpdate)
#include "test_cli_update.moc"
