// The fault matrix: every stage of a run (prelude, MCU, DSP, country code,
// AVD boot loading, AVD programming, RTX, HID IAP) crossed with every kind of
// fault the simulators can play: silence, a corrupt frame, a refusal, a wrong
// answer, an unplug. Each cell checks that the run ends with exactly one
// finished(false) within the stage's bounded waits (the guard is a hang
// guard, not a timing), that the log names the step where it stopped, and
// that the port is released. Then the fault is switched off on the same
// unit, left as the fault left it (the AVD chip in its boot path, a half
// programmed flash, a part of an MCU image; an unplugged unit is plugged
// back in), and the next run must succeed and leave the package's images on
// the unit byte for byte: a faulted unit is brought current by the next run.
// Cells that the protocol cannot play, or that another test already plays
// with its own follow-up, name the reason or that test.
//
// The unplug sweep does the same for an unplug early, half-way and at the
// last packet of each stage's image.
#include <QtTest>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "support/imagetext.h"
#include "app/settingmanage.h"
#include "support/avdfixture.h"
#include "support/enginefixture.h"
#include "support/testshard.h"
#include "avd_protocol.h"
#include "country_code_protocol.h"
#include "rtx_protocol.h"
#include "upgrade/upgradedev.h"
#include "upgrade_protocol.h"

using namespace enginetest;

namespace {
// Hang guards of a whole run, per kind: the longest chain of bounded waits
// of the stage plus the run around it, with room for a loaded machine.
constexpr int kMcuRunGuardMs = 120000;
constexpr int kRadioRunGuardMs = 300000;
constexpr int kWorkers = 2;      // cells played side by side, light on a shared machine
constexpr int kPollMs = 20;

const char kBaseUnit[] = "type=k3720-BS,mcu=v1.0.0.0,hd=H001,avd=v1.0.0";

enum RunKind { RunMcu, RunAvd, RunRtx };

// The package's images (three 1 KiB packets each for the MCU and the DSP;
// five AVD write requests: two firmware, two cola, one att; three RTX ones).
const QByteArray kMcuImage = pattern(2500, 1);
const QByteArray kDspImage = pattern(2500, 2);
constexpr int kPacketBytes = 1024;
constexpr uint32_t kAvdColaAddr = 0x001F0000;
constexpr uint32_t kAvdAttAddr = 0x00206000;
const QByteArray kAvdFirmware = pattern(0x1000, 11);
const QByteArray kAvdCola = pattern(3000, 13);
const QByteArray kAvdAtt = pattern(1500, 14);
constexpr uint32_t kRtxAddr = 0x08000000;
constexpr int kRtxBytes = 0x1100;
constexpr uint8_t kConfiguredCountry = 0x2B;

_st_dev_ver_info versions(RunKind kind)
{
    _st_dev_ver_info info;
    info.BsPu = 0;
    info.McuVer = "v1.0.0.0";
    info.AvdVer = "v1.0.0";
    info.HdVer = "H001";
    info.StdMcuVer = kind == RunMcu ? "v2.0.0.0" : "v1.0.0.0";
    info.StdAvdVer = kind == RunMcu ? "v1.0.0" : "v2.0.0";
    return info;
}

// One package with every stage's images, under the test's application
// directory: MCU and DSP, the AVD images (with att, so no idle wait at the
// end) and the RTX images.
void writePackage(const Package &pkg)
{
    pkg.write("app.bin", kMcuImage);
    pkg.write("dsp_0x00200000.dat", kDspImage);
    const QString avd = QDir::cleanPath(pkg.mcuDir() + "/../AVD");
    avdtest::writeFile(avd, "pre_loader.bin", pattern(700, 15));
    avdtest::writeFile(avd, "flash_loader.bin", pattern(1500, 16));
    avdtest::writeFile(avd, "DA.spihex", avdtest::hexImage({{0, kAvdFirmware}}));
    avdtest::writeFile(avd, "Conf.spihex", avdtest::hexImage({{kAvdColaAddr, kAvdCola}}));
    avdtest::writeFile(avd, "att.spihex", avdtest::hexImage({{kAvdAttAddr, kAvdAtt}}));
    const QString rtx = QDir::cleanPath(pkg.mcuDir() + "/../RTX");
    imagetext::Writer image;
    image.chunk(kRtxAddr, kRtxBytes, 32);
    avdtest::writeFile(rtx, "pre_loader.bin", pattern(700, 21));
    avdtest::writeFile(rtx, "flash_loader.bin", pattern(1500, 22));
    avdtest::writeFile(rtx, "rtx_fw.spihex", image.text());
}

std::string unitItems(RunKind kind, bool countryStage, const QString &fault)
{
    std::string items = kBaseUnit;
    if (kind == RunRtx || countryStage)
        items += ",rtx=1";
    // The configured code differs from the unit's, so it is written.
    items += countryStage ? ",country=1a" : ",country=2b";
    if (!fault.isEmpty())
        items += "," + fault.toStdString();
    return items;
}

struct RunResult {
    QList<bool> finished;
    QStringList log;
    int descriptors = -1;
};

// What the unit holds after the follow-up run.
struct UnitState {
    QByteArray mcu;              // MCU image as received, filler included
    bool mcuEnded = false;
    QList<QByteArray> dsp;       // DSP images cut by the size table
    bool dspEnded = false;
    QByteArray avdFirmware, avdCola, avdAtt;
    bool avdInPath = false;
    QByteArray rtx;
    bool rtxHasLine = false;
    uint8_t country = 0;
};

QByteArray bytes(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<int>(v.size()));
}

UnitState unitState(SimUnit &unit)
{
    return unit.sim().with_unit(0, [](unitsim::UnitModel &u) {
        UnitState s;
        const auto *burn = u.handler_as<unitsim::UpgradeProtocol>("upgrade");
        s.mcu = bytes(burn->mcu().stream);
        s.mcuEnded = burn->mcu().ended;
        for (const auto &image : burn->dsp_images())
            s.dsp << bytes(image);
        s.dspEnded = burn->dsp().ended;
        const auto *avd = u.handler_as<unitsim::AvdProtocol>("avd");
        s.avdFirmware = bytes(avd->chip().read_flash(0, static_cast<uint32_t>(kAvdFirmware.size())));
        s.avdCola = bytes(avd->chip().read_flash(kAvdColaAddr, static_cast<uint32_t>(kAvdCola.size())));
        s.avdAtt = bytes(avd->chip().read_flash(kAvdAttAddr, static_cast<uint32_t>(kAvdAtt.size())));
        s.avdInPath = avd->in_avd_path();
        const auto *rtx = u.handler_as<unitsim::RtxProtocol>("rtx");
        s.rtx = bytes(rtx->chip().read_flash(kRtxAddr, kRtxBytes));
        s.rtxHasLine = rtx->module_has_line();
        s.country = u.handler_as<unitsim::CountryCodeProtocol>("country-code")->code();
        return s;
    });
}

// The log lines of each engine, kept by the thread that wrote them: cells run
// side by side, and every line of a run comes from its engine's thread.
std::mutex g_logLock;
QHash<QThread *, QStringList> g_threadLog;

void capture(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    g_threadLog[QThread::currentThread()] << msg;
}

QStringList take_log(QThread *thread)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    return g_threadLog.take(thread);
}

// One run on the unit to its end, on the calling (worker) thread; the
// engine is gone when it returns. The engine reports through direct
// connections, so no event loop is needed here.
RunResult runOn(SimUnit &unit, RunKind kind, bool countryStage)
{
    RunResult r;
    EngineRecorder rec;
    {
        UpgradeDev dev(unit.path(), "SN", kind == RunRtx || countryStage ? 1 : 0);
        rec.attach(&dev);
        take_log(&dev);
        _st_dev_ver_info info = versions(kind);
        dev.Start(info);
        const int guard = kind == RunMcu ? kMcuRunGuardMs : kRadioRunGuardMs;
        QElapsedTimer clock;
        clock.start();
        while (rec.finished().isEmpty() && clock.elapsed() < guard)
            QThread::msleep(kPollMs);
        dev.wait(guard);
        r.log = take_log(&dev);
    }
    r.finished = rec.finished();
    // The simulator keeps one descriptor of its own while the unit is plugged.
    r.descriptors = openDescriptors(unit.path()) - (unit.sim().is_plugged(0) ? 1 : 0);
    return r;
}

struct CellResult {
    RunResult failed;
    RunResult healthy;
    UnitState unit;
    QString setup;   // why the follow-up could not be played, if so
};

// An unplug frees the pseudo-terminal's name, and a unit that another
// worker starts meanwhile may get the same name: its descriptors would then
// count as this run's. A run that unplugs takes the workers to itself.
std::shared_mutex g_ptyNames;

// The faulted run, then the follow-up on the same unit with its fault off.
CellResult playCell(RunKind kind, bool countryStage, const QString &fault)
{
    CellResult r;
    SimUnit unit;
    {
        std::shared_lock<std::shared_mutex> sharing(g_ptyNames, std::defer_lock);
        std::unique_lock<std::shared_mutex> alone(g_ptyNames, std::defer_lock);
        if (fault.contains(QLatin1String("unplug")))
            alone.lock();
        else
            sharing.lock();
        if (!unit.start(unitItems(kind, countryStage, fault))) {
            r.setup = "the unit did not start";
            return r;
        }
        r.failed = runOn(unit, kind, countryStage);
    }
    // The unit's own terminal stays open from here on (plugged back in on a
    // new one if it dropped off), so its name cannot pass to another unit.
    std::shared_lock<std::shared_mutex> sharing(g_ptyNames);
    unit.sim().clear_faults(0);
    const bool dropping = unit.sim().with_unit(0, [](unitsim::UnitModel &u) { return u.unplug_requested(); });
    // The simulator closes the terminal once the unit's last answer is out.
    QElapsedTimer clock;
    clock.start();
    while (dropping && unit.sim().is_plugged(0) && clock.elapsed() < kMcuRunGuardMs)
        QThread::msleep(kPollMs);
    std::string error;
    if (dropping && !unit.sim().plug_back(0, &error)) {
        r.setup = QString::fromStdString("plugging the unit back in: " + error);
        return r;
    }
    r.healthy = runOn(unit, kind, countryStage);
    r.unit = unitState(unit);
    return r;
}

bool logHas(const QStringList &log, const QString &text)
{
    for (const QString &line : log) {
        if (line.contains(text))
            return true;
    }
    return false;
}

struct Cell {
    const char *name;
    RunKind kind;
    bool countryStage;
    const char *fault;      // simulator items; null: not played here
    const char *step;       // in the run's "upgrade failed at:" line
    const char *detail;     // a further line naming the step, or null
    const char *elsewhere;  // why the cell is not played here
};

const char kNoStatus[] = "not applicable: the prelude's identification carries no status to refuse";
const char kAnyAnswer[] = "not applicable: any answer to the prelude's identification is taken and ignored";
const char kSetNoStatus[] =
    "not applicable: the answer to the set command is not examined (it carries no status the program reads)";
const char kOwnCommand[] = "not applicable: units answer the get command with a command of their own";
const char kIapNoAnswer[] = "played by test_hid_iap::failure_then_success (unlock, erase or page never answered), "
                           "each followed by a successful job";
const char kIapStatus[] = "played by test_hid_iap::failure_then_success (erase, write or check error status), "
                          "each followed by a successful job";
const char kIapCrc[] = "played by test_hid_iap::failure_then_success (crc mismatch), followed by a successful job";

const Cell kCells[] = {
    {"prelude / silence", RunMcu, false, "fault=silent", "send mcu upg start cmd", "recv hup cmd timeout", nullptr},
    {"prelude / corrupt frame", RunMcu, false, "fault=bad-checksum", "send mcu upg start cmd",
     "recv hup cmd timeout", nullptr},
    {"prelude / refusal", RunMcu, false, nullptr, nullptr, nullptr, kNoStatus},
    {"prelude / wrong answer", RunMcu, false, nullptr, nullptr, nullptr, kAnyAnswer},
    {"prelude / unplug", RunMcu, false, "unplug-after=1", "send mcu upg start cmd", nullptr, nullptr},

    {"MCU / silence", RunMcu, false, "fault-target=mcu,silent-after=2", "send mcu upg file", "recv hup cmd timeout",
     nullptr},
    {"MCU / corrupt frame", RunMcu, false, "fault-target=mcu,corrupt-checksum=0", "send mcu upg start cmd",
     "recv hup cmd timeout", nullptr},
    {"MCU / refusal", RunMcu, false, "fault-target=mcu,refuse-packet=0", "send mcu upg file",
     "send mcu upg file pack cmd err", nullptr},
    {"MCU / wrong answer", RunMcu, false, "fault-target=mcu,wrong-answer=a2", "send mcu upg start cmd",
     "get wrong cmd: a2", nullptr},
    {"MCU / unplug", RunMcu, false, "fault-target=mcu,unplug-after-packets=1", "send mcu upg file", nullptr, nullptr},

    {"DSP / silence", RunMcu, false, "fault-target=dsp,silent-after=2", "send dsp single upg file",
     "recv hup cmd timeout", nullptr},
    {"DSP / corrupt frame", RunMcu, false, "fault-target=dsp,corrupt-checksum=0", "send dsp upg start cmd",
     "recv hup cmd timeout", nullptr},
    {"DSP / refusal", RunMcu, false, "fault-target=dsp,refuse-packet=0", "send dsp single upg file",
     "send dsp upg file pack cmd err", nullptr},
    {"DSP / wrong answer", RunMcu, false, "fault-target=dsp,wrong-answer=a2", "send dsp upg start cmd",
     "get wrong cmd: a2", nullptr},
    {"DSP / unplug", RunMcu, false, "fault-target=dsp,unplug-after-packets=1", "send dsp single upg file", nullptr,
     nullptr},

    {"country code / silence", RunMcu, true, "country-silent=1", "send country code cmd",
     "send get country code recv failed", nullptr},
    {"country code / corrupt frame", RunMcu, true, "country-corrupt=1", "send country code cmd",
     "send get country code recv failed", nullptr},
    {"country code / refusal", RunMcu, true, nullptr, nullptr, nullptr, kSetNoStatus},
    {"country code / wrong answer", RunMcu, true, nullptr, nullptr, nullptr, kOwnCommand},
    {"country code / unplug", RunMcu, true, "country-unplug=1", "send country code cmd", nullptr, nullptr},

    {"AVD boot / silence", RunAvd, false, "avd-no-boot=1", "check if avd enter boot mode", nullptr, nullptr},
    {"AVD boot / corrupt frame", RunAvd, false, "avd-wrong-xor=preloader", "send avd preloader file",
     "send avd preloader file crc err", nullptr},
    {"AVD boot / refusal", RunAvd, false, "avd-boot-refuse=1", "check if avd enter boot mode", nullptr, nullptr},
    {"AVD boot / wrong answer", RunAvd, false, "avd-boot-answer=a2", "send avd enter boot mode cmd",
     "send avd enter boot mode timeout", nullptr},
    {"AVD boot / unplug", RunAvd, false, "unplug-after=100", "send avd preloader file", nullptr, nullptr},

    {"AVD program / silence", RunAvd, false, "avd-silent=11", "program avd firmware",
     "wait avd flashloader cfm timeout", nullptr},
    {"AVD program / corrupt frame", RunAvd, false, "avd-corrupt=11", "program avd firmware",
     "wait avd flashloader cfm timeout", nullptr},
    {"AVD program / refusal", RunAvd, false, "avd-refuse-write=0", "program avd firmware", "ReSend", nullptr},
    {"AVD program / wrong answer", RunAvd, false, "avd-wrong-primitive=15", "erase avd firmware sectors",
     "wrong primitive", nullptr},
    {"AVD program / unplug", RunAvd, false, "avd-unplug-after-writes=2", "program avd firmware", nullptr, nullptr},

    {"RTX / silence", RunRtx, false, "rtx-silent=11", "rtx upgrade", "program_firmware failed", nullptr},
    {"RTX / corrupt frame", RunRtx, false, "rtx-corrupt=11", "rtx upgrade", "program_firmware failed", nullptr},
    {"RTX / refusal", RunRtx, false, "rtx-refuse-write=0", "rtx upgrade", "program_firmware failed", nullptr},
    {"RTX / wrong answer", RunRtx, false, "rtx-wrong-primitive=15", "rtx upgrade", "upgrade_rtx_erase_sectors failed",
     nullptr},
    {"RTX / unplug", RunRtx, false, "rtx-unplug-after-writes=2", "rtx upgrade", "program_firmware failed", nullptr},

    {"HID IAP / no answer", RunMcu, false, nullptr, nullptr, nullptr, kIapNoAnswer},
    {"HID IAP / error status", RunMcu, false, nullptr, nullptr, nullptr, kIapStatus},
    {"HID IAP / wrong CRC", RunMcu, false, nullptr, nullptr, nullptr, kIapCrc},
};

// The unplug sweep: each stage's unit drops off the bus when the chosen
// packet (1 KiB file packet, flash-loader write request) arrives.
struct SweepCell {
    const char *name;
    RunKind kind;
    const char *fault;
    const char *step;   // in the run's "upgrade failed at:" line
};

// The first MCU and DSP packet and the second AVD and RTX write request are
// the matrix's unplug cells above.
const SweepCell kSweep[] = {
    {"MCU / middle packet", RunMcu, "fault-target=mcu,unplug-after-packets=2", "send mcu upg file"},
    {"MCU / last packet", RunMcu, "fault-target=mcu,unplug-after-packets=3", "send mcu upg file"},
    {"DSP / middle packet", RunMcu, "fault-target=dsp,unplug-after-packets=2", "send dsp single upg file"},
    {"DSP / last packet", RunMcu, "fault-target=dsp,unplug-after-packets=3", "send dsp single upg file"},
    {"AVD / first write (firmware)", RunAvd, "avd-unplug-after-writes=1", "program avd firmware"},
    {"AVD / middle write (cola)", RunAvd, "avd-unplug-after-writes=3", "program avd firmware"},
    {"AVD / last write (att)", RunAvd, "avd-unplug-after-writes=5", "program avd firmware"},
    {"RTX / first write", RunRtx, "rtx-unplug-after-writes=1", "rtx upgrade"},
    {"RTX / last write", RunRtx, "rtx-unplug-after-writes=3", "rtx upgrade"},
};

constexpr int kCellCount = static_cast<int>(sizeof kCells / sizeof kCells[0]);
constexpr int kSweepCount = static_cast<int>(sizeof kSweep / sizeof kSweep[0]);

QByteArray padded(const QByteArray &image)
{
    const int packets = (image.size() + kPacketBytes - 1) / kPacketBytes;
    return image + QByteArray(packets * kPacketBytes - image.size(), '\xFF');
}
} // namespace

class TestFaultMatrix : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { SettingManage::destroy_instance(); }
    // Rows are dealt out in the data functions; a listing (tests/shards) has
    // none to run.
    void init()
    {
        if (testshard::listing())
            QSKIP("listed, not run");
    }
    void cell_data();
    void cell();
    void unplugSweep_data();
    void unplugSweep();

private:
    std::unique_ptr<Package> m_pkg;
    std::mutex m_lock;                       // guards m_results
    QHash<QString, CellResult> m_results;
};

QString sweepKey(int row)
{
    return QStringLiteral("sweep: ") + QLatin1String(kSweep[row].name);
}

// The cells are independent (a unit of their own each), so they run a few at
// a time on workers; the rows below then check each cell's outcome. The main
// thread keeps serving its event queue meanwhile. The sweep's rows follow
// the matrix's in one numbering, which the shards deal out.
void TestFaultMatrix::initTestCase()
{
    qInstallMessageHandler(capture);
    m_pkg.reset(new Package);
    writePackage(*m_pkg);
    SettingManage::destroy_instance();
    QVERIFY(SettingManage::write_encoded_settings("[Config]\nSetCountryCode=1\nCountryCode=2B\n"));

    std::atomic<int> next{0};
    std::atomic<int> done{0};
    const int count = kCellCount + kSweepCount;
    const auto work = [&] {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            if (testshard::owns(i)) {
                if (i < kCellCount && kCells[i].fault != nullptr) {
                    const Cell &c = kCells[i];
                    const CellResult r = playCell(c.kind, c.countryStage, QString::fromLatin1(c.fault));
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_results.insert(QString::fromLatin1(c.name), r);
                } else if (i >= kCellCount) {
                    const SweepCell &c = kSweep[i - kCellCount];
                    const CellResult r = playCell(c.kind, false, QString::fromLatin1(c.fault));
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_results.insert(sweepKey(i - kCellCount), r);
                }
            }
            done.fetch_add(1);
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back(work);
    while (done.load() < count)
        QTest::qWait(kPollMs);
    for (std::thread &t : workers)
        t.join();
}

void TestFaultMatrix::cell_data()
{
    QTest::addColumn<int>("index");
    for (int i = 0; i < kCellCount; ++i) {
        if (testshard::owns(i))
            QTest::newRow(kCells[i].name) << i;
    }
}

// Qt Test cuts long failure messages; the end of a run's log says why it ended.
static QString logTail(const QStringList &log)
{
    constexpr int kTailLines = 12;
    return log.mid(qMax(0, log.size() - kTailLines)).join('\n');
}

static CellResult resultOf(std::mutex &lock, const QHash<QString, CellResult> &results, const QString &key, bool *found)
{
    std::lock_guard<std::mutex> guard(lock);
    *found = results.contains(key);
    return results.value(key);
}

// The faulted run ended once, failed, named its step and let go of the port.
static void checkFailed(const RunResult &failed, const char *step, const char *detail)
{
    const QString log = logTail(failed.log);
    QCOMPARE(failed.finished, QList<bool>{false});
    QVERIFY2(logHas(failed.log, QStringLiteral("upgrade failed at: ") + QLatin1String(step)), qPrintable(log));
    if (detail != nullptr)
        QVERIFY2(logHas(failed.log, QLatin1String(detail)), qPrintable(log));
    QCOMPARE(failed.descriptors, 0);
}

// The follow-up on the same unit succeeded, let go of the port, and the unit
// holds what the package has for the run's stages, byte for byte.
static void checkCurrent(const CellResult &r, RunKind kind, bool countryStage)
{
    QVERIFY2(r.setup.isEmpty(), qPrintable(r.setup));
    QVERIFY2(r.healthy.finished == QList<bool>{true}, qPrintable(logTail(r.healthy.log)));
    QCOMPARE(r.healthy.descriptors, 0);
    const UnitState &u = r.unit;
    switch (kind) {
    case RunMcu:
        QVERIFY(u.mcuEnded);
        QCOMPARE(u.mcu, padded(kMcuImage));
        QVERIFY(u.dspEnded);
        QCOMPARE(u.dsp, QList<QByteArray>{kDspImage});
        if (countryStage)
            QCOMPARE(int(u.country), int(kConfiguredCountry));
        break;
    case RunAvd:
        QCOMPARE(u.avdFirmware, kAvdFirmware);
        QCOMPARE(u.avdCola, kAvdCola);
        QCOMPARE(u.avdAtt, kAvdAtt);
        QVERIFY(!u.avdInPath);
        break;
    case RunRtx:
        QCOMPARE(u.rtx, imagetext::pattern(kRtxAddr, kRtxBytes));
        QVERIFY(!u.rtxHasLine);
        break;
    }
}

void TestFaultMatrix::cell()
{
    QFETCH(int, index);
    const Cell &c = kCells[index];
    if (c.fault == nullptr)
        QSKIP(c.elsewhere);
    bool found = false;
    const CellResult r = resultOf(m_lock, m_results, QString::fromLatin1(c.name), &found);
    QVERIFY(found);
    checkFailed(r.failed, c.step, c.detail);
    if (QTest::currentTestFailed())
        return;
    checkCurrent(r, c.kind, c.countryStage);
}

void TestFaultMatrix::unplugSweep_data()
{
    QTest::addColumn<int>("row");
    for (int j = 0; j < kSweepCount; ++j) {
        if (testshard::owns(kCellCount + j))
            QTest::newRow(kSweep[j].name) << j;
    }
}

// Unplugged early, half-way or at the last packet of a stage's image and
// plugged back in, the unit is brought current by the next run.
void TestFaultMatrix::unplugSweep()
{
    QFETCH(int, row);
    const SweepCell &c = kSweep[row];
    bool found = false;
    const CellResult r = resultOf(m_lock, m_results, sweepKey(row), &found);
    QVERIFY(found);
    checkFailed(r.failed, c.step, nullptr);
    if (QTest::currentTestFailed())
        return;
    checkCurrent(r, c.kind, false);
}

QTEST_GUILESS_MAIN(TestFaultMatrix)
#include "test_fault_matrix.moc"
