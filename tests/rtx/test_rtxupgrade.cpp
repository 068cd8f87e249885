// RTX radio stage of the upgrade engine against a simulated RTX unit: the
// engine's own port is closed, a hub session takes the line, the module's
// boot ROM gets the preloader and the flash loader, and the image's regions
// are erased, programmed and verified before the finish command.
#include <QtTest>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "support/imagetext.h"
#include "support/enginefixture.h"
#include "support/upgradedevtestaccess.h"
#include "rtx_protocol.h"
#include "transport/hup.h"
#include "upgrade/upgradedev.h"
#include "support/testshard.h"

using namespace enginetest;

namespace {
// Bounds both waits in Run::finish (the first finished report, then the engine's thread), so one
// hung run can take up to twice this long before the test fails.
constexpr int kRunGuardMs = 240000;   // hang guard only
// How long noteHandover waits for the simulated module to report a handover or an unplug request;
// if neither comes in time, descriptorsAtHandover stays -1 and the descriptor checks that read it
// fail.
constexpr int kHandoverGuardMs = 60000;
// Item list handed to SimUnit::start; Run::start appends any fault items after a comma, so each
// fault row adds to this unit rather than replacing it.
constexpr char kUnitItems[] = "type=k3720-BS,mcu=v1.0.0.0,hd=H001,avd=v1.0.0,rtx=1";
// Command byte that finishFrame packs; the log lines "get cmd 0xA4" and "no answer to cmd 0xa4"
// that the tests look for name the same command.
constexpr uint8_t kFinishCmd = 0xA4;
// The rate at which the unit must hear the last raw frame, the finish, which shows that the finish
// goes out at the flash loader's rate.
constexpr int kFlashLoaderBaud = 230400;

// Request codes as the simulated flash chip records them in Request::primitive; the tests compare
// recorded sequences against these values.
enum Primitive : uint8_t { ReadSw = 0x0D, WriteConfig = 0x0F, Write = 0x11, Crc = 0x13, Erase = 0x15, ReadData = 0x1F };

// A flash range that one CRC request covers; the tests read back exactly start..start+length from
// the simulated chip and compare it with the image.
struct Region {
    uint32_t start;
    uint32_t length;
};

// Three regions: a jump of the upper address word that is not the next
// 64 KiB segment begins a new one; the last one ends in an odd byte count.
imagetext::Writer regionImage()
{
    // The three chunks start at upper address words 0x0800, 0x0803 and 0x0805; none of them is the
    // segment right after the one before it, so each chunk begins its own region.
    imagetext::Writer w;
    w.chunk(0x08000000, 0x1100, 32);
    w.chunk(0x08030000, 0x0A00, 32);
    // 24 records of 32 bytes give 768 bytes; the 17 loose bytes written next bring the third
    // region to 785, an odd count.
    w.chunk(0x08050200, 24 * 32, 32);
    w.data(0x08050200 + 24 * 32, imagetext::pattern(0x08050200 + 24 * 32, 17));
    return w;
}

// Lengths as the module must see them: 0x1100 (4352) bytes need three 2048-byte writes, 6144 =
// 0x1800; 0x0A00 (2560) bytes need two, 0x1000.
const QList<Region> kRegions = {
    {0x08000000, 0x1800},     // 0x1100 bytes, last request filled up to 2048
    {0x08030000, 0x1000},
    {0x08050200, 786},        // 785 bytes and one 0xFF to make whole words
};

// Version record that every Run hands to UpgradeDev::Start; the expected progress lists (0, 6, 7,
// then the RTX steps from 51 on) are those of a run started with these values.
_st_dev_ver_info radioOnly()
{
    _st_dev_ver_info info;
    info.BsPu = 0;
    info.McuVer = "v1.0.0.0";
    info.AvdVer = "v1.0.0";
    info.HdVer = "H001";
    info.StdMcuVer = "v1.0.0.0";
    info.StdAvdVer = "v2.0.0";
    return info;
}

// Copies simulator bytes into a QByteArray so that QCOMPARE can set them against package contents;
// the size is narrowed to int.
QByteArray bytes(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<int>(v.size()));
}

// The finish command as the program frames it.
QByteArray finishFrame()
{
    // Built with the same Hup codec the program uses, so the comparison with the unit's last raw
    // input checks the framing byte for byte; hup_pack returns the frame's length n.
    auto frame = std::make_unique<packegebuf>();
    Hup codec(true);
    char payload[] = {0x34, 0x00};
    const int n = codec.hup_pack(static_cast<char>(kFinishCmd), payload, 2, frame.get());
    return QByteArray(frame->buf, n);
}

// The package's RTX directory beside the MCU one.
class RtxPackage
{
public:
    // m_dir is derived from m_pkg.mcuDir(), which only works because m_pkg is declared before
    // m_dir; swapping the two members would read an unconstructed Package.
    RtxPackage() : m_dir(QDir::cleanPath(m_pkg.mcuDir() + "/../RTX")) { QDir().mkpath(m_dir); }
    // Returns the path even when opening fails; empty content leaves an empty file, which the
    // preflight test uses only to learn the path before removing it.
    QString write(const QString &name, const QByteArray &content) const
    {
        const QString path = m_dir + "/" + name;
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(content);
        return path;
    }
    // Loader contents are kept in the members so that tests can compare them with what the
    // module's boot ROM received; 700 and 1500 bytes, with different patterns so that a swap of
    // the two would show.
    void writeAll(const QByteArray &image)
    {
        preloader = pattern(700, 11);
        flashLoader = pattern(1500, 12);
        write("pre_loader.bin", preloader);
        write("flash_loader.bin", flashLoader);
        write("rtx_fw.spihex", image);
    }
    QByteArray preloader;
    QByteArray flashLoader;

private:
    Package m_pkg;
    QString m_dir;
};

// A copy taken inside with_unit, so the checks read it afterwards without touching the live
// simulator.
struct ModuleState {
    std::vector<unitsim::FlashChip::Request> requests;
    std::vector<std::string> errors;
    std::vector<uint8_t> preloader;
    std::vector<uint8_t> flashLoader;
    int handovers = 0;
    int finishes = 0;
    QList<QByteArray> flash;
};

// Reads unit 0's "rtx" handler; flash holds one entry per given region, so callers that index
// s.flash must pass kRegions, since the default leaves it empty.
ModuleState moduleState(SimUnit &unit, const QList<Region> &regions = {})
{
    return unit.sim().with_unit(0, [&](unitsim::UnitModel &u) {
        ModuleState s;
        const auto *rtx = u.handler_as<unitsim::RtxProtocol>("rtx");
        s.requests = rtx->chip().requests();
        s.errors = rtx->chip().errors();
        s.preloader = rtx->chip().preloader();
        s.flashLoader = rtx->chip().flash_loader();
        s.handovers = rtx->handovers();
        s.finishes = rtx->finishes();
        for (const Region &r : regions)
            s.flash << bytes(rtx->chip().read_flash(r.start, r.length));
        return s;
    });
}

// Request codes in the order the chip recorded them.
QList<uint8_t> primitives(const ModuleState &s)
{
    QList<uint8_t> out;
    for (const auto &r : s.requests)
        out << r.primitive;
    return out;
}

// Addresses of one kind of request, in recorded order.
QList<uint32_t> addressesOf(const ModuleState &s, uint8_t primitive)
{
    QList<uint32_t> out;
    for (const auto &r : s.requests) {
        if (r.primitive == primitive)
            out << r.address;
    }
    return out;
}

using Recorder = testsupport::EngineRecorder;

// Runs the engine on an RTX unit until it reports its end.
struct Run {
    // Members are destroyed in reverse order, so dev goes before rec and unit: the engine never
    // outlives the recorder it reports to or the simulated port it holds.
    SimUnit unit;
    Recorder rec;
    std::unique_ptr<UpgradeDev> dev;
    // Stays -1 unless noteHandover saw the module take the line.
    int descriptorsAtHandover = -1;

    // beforeStart (when given) sees the engine before its run starts.
    bool start(const std::string &faults, const std::function<void(UpgradeDev *)> &beforeStart = {})
    {
        std::string items = kUnitItems;
        if (!faults.empty())
            items += "," + faults;
        if (!unit.start(items))
            return false;
        // The recorder is attached and beforeStart runs before Start, so no signal of the run, not
        // even its first progress report, is emitted before they are in place.
        dev = std::make_unique<UpgradeDev>(unit.path(), "SN", 1);
        rec.attach(dev.get());
        if (beforeStart)
            beforeStart(dev.get());
        _st_dev_ver_info info = radioOnly();
        dev->Start(info);
        return true;
    }
    // While the module holds the line (the boot ROM waits 4 s): the descriptors of
    // this process on the unit's port, the simulator's own included.
    void noteHandover()
    {
        // Also returns on an unplug request, so a run that loses the unit does not spend the whole
        // guard time here.
        if (unit.sim().wait_for(0, [](const unitsim::UnitModel &u) {
                const auto *rtx = u.handler_as<unitsim::RtxProtocol>("rtx");
                return rtx->handovers() > 0 || u.unplug_requested();
            }, kHandoverGuardMs))
            descriptorsAtHandover = openDescriptors(unit.path());
    }
    // False if no finished report arrives or the engine's thread does not end within its bound.
    bool finish()
    {
        if (!QTest::qWaitFor([this] { return !rec.finished().isEmpty(); }, kRunGuardMs))
            return false;
        return dev->wait(kRunGuardMs);
    }
};

const QList<int> kProgressPrelude = {0, 6, 7};
const QList<int> kProgressSteps = {51, 55, 58, 60, 65, 75, 95, 100};

// progressUpTo(8) gives 0, 6, 7, 51, 55, 58, 60, 65, 75, 95, 100; progressUpTo(5) stops at 65;
// progressUpTo(0) is just 0, 6, 7.
QList<int> progressUpTo(int steps)
{
    return kProgressPrelude + kProgressSteps.mid(0, steps);
}
}  // namespace

class TestRtxUpgrade : public QObject
{
    Q_OBJECT
private slots:
    // Installed once; init clears it before each row, so log checks see only that row's run.
    void initTestCase() { LogCapture::install(); }
    void init()
    {
        BREVANT_SHARD_ROW();
        LogCapture::clear();
    }

    void everyRegionErasedProgrammedVerified();
    void faultsEndTheRun_data();
    void faultsEndTheRun();
    void finishAnsweredOtherwiseStillEnds();
    void destroyingTheEngineMidStageReleasesThePort();
    void unsoundImagesNeverErase_data();
    void unsoundImagesNeverErase();
    void preflightCoversTheRtxFiles_data();
    void preflightCoversTheRtxFiles();
    void imagesChangedAfterPreflightAreNotSent();
    void unansweredWaitSleepsToItsDeadline();
};

void TestRtxUpgrade::everyRegionErasedProgrammedVerified()
{
    RtxPackage pkg;
    const imagetext::Writer image = regionImage();
    pkg.writeAll(image.text());
    Run run;
    QVERIFY(run.start(""));
    run.noteHandover();
    QVERIFY(run.finish());

    QCOMPARE(run.rec.finished(), QList<bool>{true});
    QCOMPARE(run.rec.progress(), progressUpTo(8));
    // The simulator's descriptor and the hub session's: the engine's own port was closed.
    QCOMPARE(run.descriptorsAtHandover, 2);
    // After the run only the simulator's own descriptor remains: the hub session closed its
    // descriptor and the engine did not reopen one.
    QCOMPARE(openDescriptors(run.unit.path()), 1);

    const ModuleState s = moduleState(run.unit, kRegions);
    // Reports the chip's first error as the failure text.
    QVERIFY2(s.errors.empty(), s.errors.empty() ? "" : s.errors.front().c_str());
    QCOMPARE(bytes(s.preloader), pkg.preloader);
    QCOMPARE(bytes(s.flashLoader), pkg.flashLoader);
    QCOMPARE(s.handovers, 1);
    QCOMPARE(s.finishes, 1);

    // Checks, every erase, every write, then one CRC per region; all answered.
    const QList<uint8_t> seq = primitives(s);
    // The three checks come first, before any erase.
    QCOMPARE(seq.mid(0, 3), (QList<uint8_t>{ReadSw, WriteConfig, ReadData}));
    QCOMPARE(addressesOf(s, Erase), (QList<uint32_t>{0x08000000, 0x08001000, 0x08030000, 0x08050200}));
    QCOMPARE(addressesOf(s, Write), (QList<uint32_t>{0x08000000, 0x08000800, 0x08001000, 0x08030000,
                                                     0x08030800, 0x08050200}));
    QCOMPARE(addressesOf(s, Crc), (QList<uint32_t>{0x08000000, 0x08030000, 0x08050200}));
    // Indices 0–2 are the checks, 3–6 the four erases, 7–12 the six writes and 13–15 the three
    // CRCs: 16 requests.
    QCOMPARE(seq.lastIndexOf(Erase), 6);
    QCOMPARE(seq.lastIndexOf(Write), 12);
    QCOMPARE(seq.size(), 16);
    for (const auto &r : s.requests)
        QVERIFY(r.answered);
    // The last three requests are the CRCs, in region order; each covers the whole region, fill
    // bytes included.
    const auto crcs = std::vector<unitsim::FlashChip::Request>(s.requests.end() - 3, s.requests.end());
    for (int i = 0; i < kRegions.size(); ++i) {
        QCOMPARE(crcs[static_cast<size_t>(i)].length, kRegions[i].length);
        QCOMPARE(s.flash[i], image.flash(kRegions[i].start, kRegions[i].length));
    }
    // The odd tail went out as whole words.
    QCOMPARE(s.requests[12].length, 786u);

    // The rate change and the finish, as the unit heard them.
    const auto journal = run.unit.sim().journal(0);
    QByteArray rateCodes;
    QByteArray lastRaw;
    int lastRawBaud = 0;
    for (const auto &e : journal) {
        // Only bytes the unit received raw count; the loop keeps the last such input and its rate,
        // which must be the finish.
        if (e.kind != unitsim::JournalEntry::RawIn)
            continue;
        if (bytes(e.bytes) == QByteArray("\x09\x09\x09", 3))
            rateCodes = bytes(e.bytes);
        lastRaw = bytes(e.bytes);
        lastRawBaud = e.baud;
    }
    QVERIFY(!rateCodes.isEmpty());
    QCOMPARE(lastRaw, finishFrame());
    QCOMPARE(lastRawBaud, kFlashLoaderBaud);

    const QStringList log = LogCapture::lines();
    QVERIFY(log.indexOf("get cmd 0xA1") >= 0);
    // indexOf needs an exact line; since the 0xA1 line is found (>= 0), this also requires that
    // the 0xA4 line exists and comes after it.
    QVERIFY(log.indexOf("get cmd 0xA4") > log.indexOf("get cmd 0xA1"));
    QVERIFY(!LogCapture::contains("failed"));
}

void TestRtxUpgrade::faultsEndTheRun_data()
{
    // stepsDone counts RTX progress steps reached after the prelude; finishHeard tells whether the
    // finish command still reached the module after the failure.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("stepsDone");
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<bool>("finishHeard");
    // Seven steps reach 95; the run stops before the last step.
    QTest::newRow("flash CRC differs") << "rtx-crc-differs=1" << 7
        << QStringList{"verify_firmware_flash failed"} << true;
    QTest::newRow("erase refused") << "rtx-refuse-erase=2" << 5
        << QStringList{"upgrade_rtx_erase_sectors failed"} << true;
    QTest::newRow("erase never confirmed") << "rtx-silent=15" << 5
        << QStringList{"wait_rtx_cfm : TimeOut", "upgrade_rtx_erase_sectors failed"} << true;
    QTest::newRow("write refused") << "rtx-refuse-write=3" << 6 << QStringList{"program_firmware failed"} << true;
    // One step (51): the module never answers, yet the finish still goes out.
    QTest::newRow("silent module") << "rtx-mute=1" << 1 << QStringList{"download_preloader failed"} << true;
    // A unit that never answers gets nothing past the prelude and hears no finish.
    QTest::newRow("silent unit") << "fault=silent" << 0 << QStringList{"enter_bootmode failed"} << false;
    // No time-out record follows another answer: only the engine's own bound ends the wait.
    QTest::newRow("start answered with another command") << "rtx-start-answer=a2" << 0
        << QStringList{"no answer to cmd 0xa1", "enter_bootmode failed"} << false;
    // Unplugged, the unit cannot hear the finish, and no descriptor stays open.
    QTest::newRow("unplugged while programming") << "rtx-unplug-after-writes=2" << 6
        << QStringList{"program_firmware failed"} << false;
}

void TestRtxUpgrade::faultsEndTheRun()
{
    QFETCH(QString, fault);
    QFETCH(int, stepsDone);
    QFETCH(QStringList, logged);
    QFETCH(bool, finishHeard);
    RtxPackage pkg;
    pkg.writeAll(regionImage().text());
    Run run;
    QVERIFY(run.start(fault.toStdString()));
    QVERIFY(run.finish());

    QCOMPARE(run.rec.finished(), QList<bool>{false});
    QCOMPARE(run.rec.progress(), progressUpTo(stepsDone));
    const QStringList log = LogCapture::lines();
    int at = -1;
    // Each text must be found after the line where the text before it matched; a missing text
    // leaves found at -1, which is not above at, so the order and the presence are both checked.
    for (const QString &text : logged) {
        int found = -1;
        for (int i = at + 1; i < log.size() && found < 0; ++i) {
            if (log[i].contains(text))
                found = i;
        }
        QVERIFY2(found > at, qPrintable(text));
        at = found;
    }
    const ModuleState s = moduleState(run.unit);
    QCOMPARE(s.finishes, finishHeard ? 1 : 0);
    // One descriptor (the simulator's) while the unit stays plugged; none after an unplug.
    QCOMPARE(openDescriptors(run.unit.path()), run.unit.sim().is_plugged(0) ? 1 : 0);
    if (fault == "rtx-refuse-erase=2") {
        // The second erase is refused, so exactly two erases are tried and nothing is written.
        QCOMPARE(addressesOf(s, Erase).size(), 2);
        QVERIFY(addressesOf(s, Write).isEmpty());
    }
    if (fault == "rtx-crc-differs=1")
        QCOMPARE(addressesOf(s, Crc).size(), 1);
}

// An erase the module never confirms is waited for 5000 polls of 1 ms; the
// engine sleeps until the session reports something or the deadline nears
// (a stop check every 50 ms) instead of waking at every poll.
void TestRtxUpgrade::unansweredWaitSleepsToItsDeadline()
{
    RtxPackage pkg;
    pkg.writeAll(regionImage().text());
    Run run;
    QVERIFY(run.start("rtx-silent=15"));
    QVERIFY(run.finish());
    QCOMPARE(run.rec.finished(), QList<bool>{false});
    QVERIFY(LogCapture::lines().join('\n').contains("wait_rtx_cfm : TimeOut"));
    // That wait alone woke 5000 times on the old 1 ms tick.
    const int sleeps = UpgradeDevTestAccess::idleSleeps(*run.dev);
    QVERIFY2(sleeps < 1000, qPrintable(QString::number(sleeps)));
}

void TestRtxUpgrade::finishAnsweredOtherwiseStillEnds()
{
    RtxPackage pkg;
    pkg.writeAll(regionImage().text());
    Run run;
    QVERIFY(run.start("rtx-finish-answer=a2"));
    QVERIFY(run.finish());
    // The run still counts as done with all eight steps, though the finish was answered with
    // another command.
    QCOMPARE(run.rec.finished(), QList<bool>{true});
    QCOMPARE(run.rec.progress(), progressUpTo(8));
    QCOMPARE(moduleState(run.unit).finishes, 1);
    QVERIFY(LogCapture::contains("no answer to cmd 0xa4"));
    QVERIFY(!LogCapture::contains("get cmd 0xA4"));
    QCOMPARE(openDescriptors(run.unit.path()), 1);
}

void TestRtxUpgrade::destroyingTheEngineMidStageReleasesThePort()
{
    RtxPackage pkg;
    pkg.writeAll(regionImage().text());
    Run run;
    QVERIFY(run.start(""));
    run.noteHandover();                 // the boot ROM's wait has begun
    QCOMPARE(run.descriptorsAtHandover, 2);
    // The engine is destroyed while the boot ROM waits; the port must be released at once, leaving
    // one descriptor, and the recorder, which outlives the engine in Run, still gets a false
    // report.
    run.dev.reset();
    QCOMPARE(openDescriptors(run.unit.path()), 1);
    QVERIFY(QTest::qWaitFor([&run] { return !run.rec.finished().isEmpty(); }, kRunGuardMs));
    QCOMPARE(run.rec.finished(), QList<bool>{false});
    // The run never reached the first RTX step.
    QVERIFY(!run.rec.progress().contains(51));
    QVERIFY(LogCapture::contains("enter_bootmode failed"));
}

void TestRtxUpgrade::unsoundImagesNeverErase_data()
{
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("logged");
    imagetext::Writer eleven;
    // Chunks 0x20000 apart skip a segment each, so each is its own region: eleven in all.
    for (uint32_t i = 0; i < 11; ++i)
        eleven.chunk(0x08000000 + i * 0x20000, 64, 32);
    QTest::newRow("eleven regions") << eleven.text() << "more than";
    imagetext::Writer noExt(false);
    noExt.chunk(0x0100, 64, 32);
    QTest::newRow("data before any type 4 record") << noExt.text()
        << "data record before any extended linear address record";
    // Only an extended linear address record, no data.
    QTest::newRow("no data") << imagetext::Writer().raw(imagetext::extLinear(0x0800)).text()
        << "spihex file holds no data";
}

void TestRtxUpgrade::unsoundImagesNeverErase()
{
    QFETCH(QByteArray, image);
    QFETCH(QString, logged);
    RtxPackage pkg;
    pkg.writeAll(image);
    Run run;
    QVERIFY(run.start(""));
    QVERIFY(run.finish());
    QCOMPARE(run.rec.finished(), QList<bool>{false});
    // All three images fail before the first erase, after step 65; only the three checks were
    // sent, and the finish still reaches the module.
    QCOMPARE(run.rec.progress(), progressUpTo(5));
    QVERIFY2(LogCapture::contains(logged), qPrintable(logged));
    QVERIFY(LogCapture::contains("upgrade_rtx_erase_sectors failed"));
    const ModuleState s = moduleState(run.unit);
    QCOMPARE(primitives(s), (QList<uint8_t>{ReadSw, WriteConfig, ReadData}));
    QCOMPARE(s.finishes, 1);
}

void TestRtxUpgrade::preflightCoversTheRtxFiles_data()
{
    QTest::addColumn<QString>("missing");
    QTest::newRow("preloader") << "pre_loader.bin";
    QTest::newRow("flash loader") << "flash_loader.bin";
    QTest::newRow("image") << "rtx_fw.spihex";
}

void TestRtxUpgrade::preflightCoversTheRtxFiles()
{
    QFETCH(QString, missing);
    RtxPackage pkg;
    pkg.writeAll(regionImage().text());
    // Writing an empty file only yields the path to remove.
    const QString path = pkg.write(missing, QByteArray());
    QVERIFY(QFile::remove(path));
    Run run;
    QVERIFY(run.start(""));
    QVERIFY(run.finish());
    QCOMPARE(run.rec.finished(), QList<bool>{false});
    QVERIFY(run.rec.progress().isEmpty());
    QVERIFY(LogCapture::contains("upgrade file missing:"));
    // Nothing reached the unit at all: the check fails before the port is used.
    QCOMPARE(run.unit.framesReceived(), 0);
    QCOMPARE(moduleState(run.unit).handovers, 0);
}

// The package changes under the run after its pre-flight check (another
// run swaps a package in or empties the directory): the module still gets
// the preloader, flash loader and image the check read.
void TestRtxUpgrade::imagesChangedAfterPreflightAreNotSent()
{
    RtxPackage pkg;
    const imagetext::Writer image = regionImage();
    pkg.writeAll(image.text());
    const QByteArray preloader = pkg.preloader;
    const QByteArray flashLoader = pkg.flashLoader;
    // Atomic because the slot runs on the engine's side of the DirectConnection while the test
    // thread reads it after finish.
    std::atomic<bool> changed{false};
    Run run;
    QVERIFY(run.start("", [&](UpgradeDev *dev) {
        QObject::connect(dev, &UpgradeDev::signal_upg_progress, dev, [&](int) {
            // exchange lets only the first progress report change the package; later reports leave
            // it as it is.
            if (changed.exchange(true))
                return;
            pkg.write("pre_loader.bin", pattern(700, 91));
            pkg.write("flash_loader.bin", pattern(1500, 92));
            // Writing an empty file first yields the image's path, which is then removed.
            QFile::remove(QFileInfo(pkg.write("rtx_fw.spihex", QByteArray())).absoluteFilePath());
        }, Qt::DirectConnection);
    }));
    QVERIFY(run.finish());
    QVERIFY(changed);
    QCOMPARE(run.rec.finished(), QList<bool>{true});
    const ModuleState s = moduleState(run.unit, kRegions);
    QVERIFY2(s.errors.empty(), s.errors.empty() ? "" : s.errors.front().c_str());
    QCOMPARE(bytes(s.preloader), preloader);
    QCOMPARE(bytes(s.flashLoader), flashLoader);
    for (int i = 0; i < kRegions.size(); ++i)
        QCOMPARE(s.flash[i], image.flash(kRegions[i].start, kRegions[i].length));
}

QTEST_GUILESS_MAIN(TestRtxUpgrade)
#include "test_rtxupgrade.moc"
