// The fault matrix: every stage of a run (prelude, MCU, DSP, country code,
// AVD boot loading, AVD programming, RTX, HID IAP) crossed with every kind of
// fault the simulators can play: silence, a corrupt frame, a refusal, a wrong
// answer, an unplug. Each cell checks that the run ends with exactly one
// finished(false) within the stage's bounded waits (the guard is a hang
// guard, not a timing), that the log names the step where it stopped, that
// the port is released, and that a following run on a healthy unit
// succeeds. Cells that the protocol cannot play, or that another test already
// plays with its own healthy follow-up, name the reason or that test.
#include <QtTest>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "../flashloader/imagetext.h"
#include "app/settingmanage.h"
#include "../avd/avdfixture.h"
#include "../upgrade/enginefixture.h"
#include "../support/testshard.h"
#include "upgrade/upgradedev.h"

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
    pkg.write("app.bin", pattern(2500, 1));
    pkg.write("dsp_0x00200000.dat", pattern(1500, 2));
    const QString avd = QDir::cleanPath(pkg.mcuDir() + "/../AVD");
    avdtest::writeFile(avd, "pre_loader.bin", pattern(700, 15));
    avdtest::writeFile(avd, "flash_loader.bin", pattern(1500, 16));
    avdtest::writeFile(avd, "DA.spihex", avdtest::hexImage({{0, pattern(0x1000, 11)}}));
    avdtest::writeFile(avd, "Conf.spihex", avdtest::hexImage({{0x001F0000, pattern(3000, 13)}}));
    avdtest::writeFile(avd, "att.spihex", avdtest::hexImage({{0x00206000, pattern(1500, 14)}}));
    const QString rtx = QDir::cleanPath(pkg.mcuDir() + "/../RTX");
    imagetext::Writer image;
    image.chunk(0x08000000, 0x1100, 32);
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

// One run to its end on the calling (worker) thread; the engine is gone when
// it returns. The engine reports through direct connections, so no event
// loop is needed here.
// An unplug frees the pseudo-terminal's name, and a unit that another
// worker starts meanwhile may get the same name: its descriptors would then
// count as this run's. Runs that unplug take the workers to themselves.
std::shared_mutex g_ptyNames;

RunResult runOnce(RunKind kind, bool countryStage, const QString &fault)
{
    std::shared_lock<std::shared_mutex> sharing(g_ptyNames, std::defer_lock);
    std::unique_lock<std::shared_mutex> alone(g_ptyNames, std::defer_lock);
    if (fault.contains(QLatin1String("unplug")))
        alone.lock();
    else
        sharing.lock();
    RunResult r;
    SimUnit unit;
    if (!unit.start(unitItems(kind, countryStage, fault)))
        return r;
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

struct CellResult {
    RunResult failed;
    RunResult healthy;
};
} // namespace

class TestFaultMatrix : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { SettingManage::destroy_instance(); }
    void cell_data();
    void cell();

private:
    std::unique_ptr<Package> m_pkg;
    std::mutex m_lock;                       // guards m_results
    QHash<QString, CellResult> m_results;
};

// The cells are independent (a unit of their own each), so they run a few at
// a time on workers; the rows below then check each cell's outcome. The main
// thread keeps serving its event queue meanwhile.
void TestFaultMatrix::initTestCase()
{
    qInstallMessageHandler(capture);
    m_pkg.reset(new Package);
    writePackage(*m_pkg);
    SettingManage::destroy_instance();
    QVERIFY(SettingManage::write_encoded_settings("[Config]\nSetCountryCode=1\nCountryCode=2B\n"));

    std::atomic<int> next{0};
    std::atomic<int> done{0};
    const int count = static_cast<int>(sizeof kCells / sizeof kCells[0]);
    const auto work = [&] {
        for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            const Cell &c = kCells[i];
            if (c.fault != nullptr && testshard::owns(i)) {
                CellResult r;
                r.failed = runOnce(c.kind, c.countryStage, QString::fromLatin1(c.fault));
                r.healthy = runOnce(c.kind, c.countryStage, QString());
                std::lock_guard<std::mutex> lock(m_lock);
                m_results.insert(QString::fromLatin1(c.name), r);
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
    const int count = static_cast<int>(sizeof kCells / sizeof kCells[0]);
    for (int i = 0; i < count; ++i) {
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

void TestFaultMatrix::cell()
{
    QFETCH(int, index);
    const Cell &c = kCells[index];
    if (c.fault == nullptr)
        QSKIP(c.elsewhere);
    CellResult r;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        QVERIFY(m_results.contains(QString::fromLatin1(c.name)));
        r = m_results.value(QString::fromLatin1(c.name));
    }
    const QString log = logTail(r.failed.log);
    QCOMPARE(r.failed.finished, QList<bool>{false});
    QVERIFY2(logHas(r.failed.log, QStringLiteral("upgrade failed at: ") + QLatin1String(c.step)), qPrintable(log));
    if (c.detail != nullptr)
        QVERIFY2(logHas(r.failed.log, QLatin1String(c.detail)), qPrintable(log));
    QCOMPARE(r.failed.descriptors, 0);

    QVERIFY2(r.healthy.finished == QList<bool>{true}, qPrintable(logTail(r.healthy.log)));
    QCOMPARE(r.healthy.descriptors, 0);
}

QTEST_GUILESS_MAIN(TestFaultMatrix)
#include "test_fault_matrix.moc"
