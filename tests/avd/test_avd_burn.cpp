// The AVD stage of the real engine against a simulated unit whose MCU hands
// the line to the simulated AVD chip.
#include <QtTest>

#include <atomic>

#include "avd_protocol.h"
#include "support/avdfixture.h"
#include "support/enginefixture.h"
#include "transport/checksum.h"
#include "upgrade/upgradedev.h"
#include "support/upgradedevtestaccess.h"
#include "upgrade_protocol.h"
#include "support/testshard.h"

using namespace enginetest;
using namespace avdtest;

namespace {
constexpr int kRunGuardMs = 300000;   // hang guard only
constexpr char kUnitItems[] = "type=k3720-BS,mcu=v1.0.0.0,hd=H001,avd=v1.0.0";
constexpr uint32_t kColaAddr = 0x001F0000;
constexpr uint32_t kAttAddr = 0x00206000;

struct Images {
    QByteArray firmwareLow;    // from 0
    QByteArray firmwareHigh;   // from 0x3000, whole erased blocks between
    QByteArray cola;
    QByteArray att;
};

Images images()
{
    return Images{pattern(0x1000, 11), pattern(1000, 12), pattern(3000, 13), pattern(1500, 14)};
}

QString avdDir(const Package &pkg)
{
    return pkg.mcuDir() + "/../AVD";
}

void writeAvdPackage(const Package &pkg, bool att, const QStringList &skip = {})
{
    const Images im = images();
    const QString dir = avdDir(pkg);
    const auto put = [&](const QString &name, const QByteArray &content) {
        if (!skip.contains(name))
            writeFile(dir, name, content);
    };
    put("pre_loader.bin", pattern(700, 15));
    put("flash_loader.bin", pattern(1500, 16));
    put("DA.spihex", hexImage({{0, im.firmwareLow}, {0x3000, im.firmwareHigh}}));
    put("Conf.spihex", hexImage({{kColaAddr, im.cola}}));
    if (att)
        put("att.spihex", hexImage({{kAttAddr, im.att}}));
}

_st_dev_ver_info versions(bool mcu)
{
    _st_dev_ver_info info;
    info.BsPu = 0;
    info.McuVer = "v1.0.0.0";
    info.AvdVer = "v1.0.0";
    info.HdVer = "H001";
    info.StdMcuVer = mcu ? "v2.0.0.0" : "v1.0.0.0";
    info.StdAvdVer = "v2.0.0";
    return info;
}

QByteArray bytes(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<int>(v.size()));
}

struct ChipState {
    QByteArray firmware;
    QByteArray gap;
    QByteArray cola;
    QByteArray att;
    std::vector<std::string> errors;
    int crcAnswers = 0;
    int bootCommands = 0;
    std::vector<int> finishBauds;
    bool inPath = false;
};

ChipState chipState(SimUnit &unit)
{
    return unit.sim().with_unit(0, [](unitsim::UnitModel &u) {
        ChipState s;
        const auto *avd = u.handler_as<unitsim::AvdProtocol>("avd");
        const unitsim::FlashChip &chip = avd->chip();
        s.firmware = bytes(chip.read_flash(0, 0x1000)) + bytes(chip.read_flash(0x3000, 1000));
        s.gap = bytes(chip.read_flash(0x1000, 0x2000));
        s.cola = bytes(chip.read_flash(kColaAddr, 3000));
        s.att = bytes(chip.read_flash(kAttAddr, 1500));
        s.errors = chip.errors();
        s.crcAnswers = chip.crc_answers();
        s.bootCommands = avd->boot_commands();
        s.finishBauds = avd->finish_bauds();
        s.inPath = avd->in_avd_path();
        return s;
    });
}

// Runs one upgrade to its end; the result of signal_upg_finished.
bool runOnce(SimUnit &unit, SignalLog &rec, UpgradeDev &dev, const _st_dev_ver_info &info)
{
    _st_dev_ver_info copy = info;
    const int before = rec.finished().size();
    dev.Start(copy);
    if (!QTest::qWaitFor([&] { return rec.finished().size() > before; }, kRunGuardMs))
        return false;
    dev.wait(kRunGuardMs);
    (void)unit;
    return rec.finished().last();
}

bool ascending(const QList<int> &values)
{
    for (int i = 1; i < values.size(); ++i) {
        if (values[i] < values[i - 1])
            return false;
    }
    return true;
}
}  // namespace

class TestAvdBurn : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { LogCapture::install(); }
    void init()
    {
        BREVANT_SHARD_ROW();
        LogCapture::clear();
    }

    void fullRunWritesEveryImage_data();
    void fullRunWritesEveryImage();
    void faultsEndTheRun_data();
    void faultsEndTheRun();
    void missingImageStopsBeforeAnyByte_data();
    void missingImageStopsBeforeAnyByte();
    void unsoundImageStopsBeforeAnyByte_data();
    void unsoundImageStopsBeforeAnyByte();
    void nextRunLeavesTheBootPath();
    void imagesChangedAfterPreflightAreNotSent();
    void packetHelpers();
    void unansweredConfirmationSleepsToItsDeadline();
};

void TestAvdBurn::fullRunWritesEveryImage_data()
{
    QTest::addColumn<bool>("att");
    QTest::newRow("firmware and cola") << false;
    QTest::newRow("firmware, cola and att") << true;
}

void TestAvdBurn::fullRunWritesEveryImage()
{
    QFETCH(bool, att);
    Package pkg;
    pkg.write("app.bin", pattern(3000, 1));
    pkg.write("dsp_0x00200000.dat", pattern(1500, 2));
    writeAvdPackage(pkg, att);
    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    SignalLog rec;   // outlives the engine that reports into it
    UpgradeDev dev(unit.path(), "SN");
    rec.attach(&dev);
    QVERIFY2(runOnce(unit, rec, dev, versions(true)), qPrintable(LogCapture::lines().join('\n')));
    QCOMPARE(rec.finished().size(), 1);

    // Progress: 0 .. 50 (MCU and DSP halved) .. 100 (AVD), never backwards.
    QVERIFY(!rec.progress().isEmpty());
    QCOMPARE(rec.progress().first(), 0);
    QCOMPARE(rec.progress().last(), 100);
    QVERIFY(rec.progress().contains(50));
    QVERIFY(rec.progress().contains(51));
    QVERIFY(ascending(rec.progress()));
    // Each image: base + 1 .. base + 6 by step, programming up to base + 16.
    const QList<int> milestones = att ? QList<int>{51, 52, 53, 54, 55, 56, 66, 67, 68, 69, 70, 71, 72, 82,
                                                   85, 86, 87, 88, 89, 90, 100}
                                      : QList<int>{51, 52, 53, 54, 55, 56, 66, 85, 86, 87, 88, 89, 90, 100};
    for (int m : milestones)
        QVERIFY2(rec.progress().contains(m), qPrintable(QString::number(m)));
    QVERIFY(!rec.progress().contains(att ? 84 : 67));

    const ChipState s = chipState(unit);
    const Images im = images();
    QVERIFY2(s.errors.empty(), s.errors.empty() ? "" : s.errors.front().c_str());
    QCOMPARE(s.firmware, im.firmwareLow + im.firmwareHigh);
    QCOMPARE(s.gap, QByteArray(0x2000, '\xFF'));
    QCOMPARE(s.cola, im.cola);
    QCOMPARE(s.att, att ? im.att : QByteArray(1500, '\xFF'));
    QCOMPARE(s.crcAnswers, att ? 3 : 2);
    QCOMPARE(s.bootCommands, 1);   // the enter-boot command goes out once per run
    QCOMPARE(s.finishBauds, std::vector<int>{att ? 115200 : 19200});
    QVERIFY(!s.inPath);
    QVERIFY(LogCapture::contains("verify avd firmware ok! crc:"));
    QVERIFY(LogCapture::contains("verify avd cola ok! crc:"));
    QCOMPARE(LogCapture::contains("verify avd att ok! crc:"), att);
    QVERIFY(LogCapture::contains("avd burn ok"));
    // The finish command was answered.
    const QStringList log = LogCapture::lines();
    int finish = -1;
    for (int i = 0; i < log.size(); ++i) {
        if (log[i].contains("Start finish avd burn"))
            finish = i;
    }
    QVERIFY(finish >= 0);
    for (int i = finish; i < log.size(); ++i) {
        QVERIFY2(!log[i].contains("recv hup cmd timeout") && !log[i].contains("finish avd burn err")
                     && !log[i].contains("get wrong cmd"),
                 qPrintable(log[i]));
    }

    const auto frames = unit.sim().with_unit(0, [](unitsim::UnitModel &u) {
        std::vector<unitsim::JournalEntry> in;
        for (const auto &e : u.journal()) {
            if (e.kind == unitsim::JournalEntry::FrameIn)
                in.push_back(e);
        }
        return in;
    });
    // The prelude: identification at 19200 (not understood), then at 115200.
    QVERIFY(frames.size() >= 2);
    QCOMPARE(int(frames[0].cmd), 0xB1);
    QCOMPARE(frames[0].baud, 19200);
    QVERIFY(!frames[0].accepted);
    QCOMPARE(int(frames[1].cmd), 0xB1);
    QCOMPARE(frames[1].baud, 115200);
    QVERIFY(frames[1].accepted);

    unitsim::BurnRecord dsp;
    unit.sim().with_unit(0, [&](unitsim::UnitModel &u) {
        dsp = u.handler_as<unitsim::UpgradeProtocol>("upgrade")->dsp();
        return 0;
    });
    QVERIFY(dsp.ended);
    QCOMPARE(dsp.start_flag, uint8_t(1));   // the radio stage follows
}

void TestAvdBurn::faultsEndTheRun_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("logged");   // alternatives separated by '|'
    QTest::newRow("flash CRC differs") << "avd-crc-differs=1" << "verify avd firmware fail! crc:";
    QTest::newRow("cola erase refused") << "avd-refuse-erase=2" << "erase avd cola sectors failed";
    QTest::newRow("write refused") << "avd-refuse-write=0" << "ReSend";
    QTest::newRow("no write confirmation") << "avd-silent=11" << "wait avd flashloader cfm timeout";
    QTest::newRow("wrong primitive") << "avd-wrong-primitive=0f" << "wrong primitive";
    QTest::newRow("wrong preloader XOR") << "avd-wrong-xor=preloader" << "send avd preloader file crc err";
    QTest::newRow("wrong flash loader XOR") << "avd-wrong-xor=flashloader" << "send avd flashloader file crc err";
    QTest::newRow("boot mode never confirmed") << "avd-no-boot-answer=1" << "send avd enter boot mode timeout";
    QTest::newRow("unplugged mid-image") << "avd-unplug-after-writes=2"
                                         << "wait avd flashloader cfm read err|send avd flashloader packet err";
}

void TestAvdBurn::faultsEndTheRun()
{
    QFETCH(QString, fault);
    QFETCH(QString, logged);
    Package pkg;
    writeAvdPackage(pkg, false);
    SimUnit unit;
    QVERIFY(unit.start(std::string(kUnitItems) + "," + fault.toStdString()));
    SignalLog rec;   // outlives the engine that reports into it
    UpgradeDev dev(unit.path(), "SN");
    rec.attach(&dev);
    QVERIFY(!runOnce(unit, rec, dev, versions(false)));
    QCOMPARE(rec.finished().size(), 1);
    QCOMPARE(rec.finished().first(), false);
    bool found = false;
    for (const QString &text : logged.split('|'))
        found = found || LogCapture::contains(text);
    QVERIFY2(found, qPrintable(LogCapture::lines().join('\n')));
    QVERIFY(!LogCapture::contains("avd burn ok"));
    QVERIFY(!rec.progress().contains(100));
    QCOMPARE(openDescriptors(unit.path()), unit.sim().is_plugged(0) ? 1 : 0);
}

// A write request the chip never confirms is waited for 2000 ms, three
// times; the engine sleeps on the port until bytes come or the deadline
// nears (a stop check every 50 ms) instead of waking every 2 ms.
void TestAvdBurn::unansweredConfirmationSleepsToItsDeadline()
{
    Package pkg;
    writeAvdPackage(pkg, false);
    SimUnit unit;
    QVERIFY(unit.start(std::string(kUnitItems) + ",avd-silent=11"));
    SignalLog rec;
    UpgradeDev dev(unit.path(), "SN");
    rec.attach(&dev);
    QVERIFY(!runOnce(unit, rec, dev, versions(false)));
    QVERIFY(LogCapture::contains("wait avd flashloader cfm timeout"));
    // The three waits alone woke about 3000 times on the old 2 ms polls.
    const int sleeps = UpgradeDevTestAccess::idleSleeps(dev);
    QVERIFY2(sleeps < 1000, qPrintable(QString::number(sleeps)));
}

void TestAvdBurn::missingImageStopsBeforeAnyByte_data()
{
    QTest::addColumn<QString>("missing");
    QTest::newRow("preloader") << "pre_loader.bin";
    QTest::newRow("flash loader") << "flash_loader.bin";
    QTest::newRow("firmware") << "DA.spihex";
    QTest::newRow("cola") << "Conf.spihex";
}

void TestAvdBurn::missingImageStopsBeforeAnyByte()
{
    QFETCH(QString, missing);
    Package pkg;
    writeAvdPackage(pkg, true, {missing});
    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    SignalLog rec;   // outlives the engine that reports into it
    UpgradeDev dev(unit.path(), "SN");
    rec.attach(&dev);
    QVERIFY(!runOnce(unit, rec, dev, versions(false)));
    QVERIFY2(LogCapture::contains("upgrade file missing:"), qPrintable(LogCapture::lines().join('\n')));
    QCOMPARE(unit.framesReceived(), 0);
    QCOMPARE(chipState(unit).bootCommands, 0);
}

void TestAvdBurn::unsoundImageStopsBeforeAnyByte_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");
    const QString odd = "ends on an odd byte";
    QTest::newRow("firmware ends on an odd byte")
        << "DA.spihex" << hexImage({{0, pattern(0x1000, 11)}, {0x3000, pattern(1001, 12)}}) << odd;
    QTest::newRow("cola ends on an odd byte") << "Conf.spihex" << hexImage({{kColaAddr, pattern(3001, 13)}}) << odd;
    QTest::newRow("att ends on an odd byte") << "att.spihex" << hexImage({{kAttAddr, pattern(1501, 14)}}) << odd;
    QTest::newRow("cola not hex") << "Conf.spihex" << QByteArray(":10000000zz\n") << "cannot be programmed";
    QTest::newRow("att records out of order")
        << "att.spihex" << hexImage({{kAttAddr + 0x100, pattern(16, 1)}, {kAttAddr, pattern(16, 2)}})
        << "cannot be programmed";
}

// An image the chip could never verify, or one that programming would stop
// on half-way, is refused with a line naming it before the unit hears a byte.
void TestAvdBurn::unsoundImageStopsBeforeAnyByte()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    Package pkg;
    writeAvdPackage(pkg, true);
    writeFile(avdDir(pkg), file, content);
    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    SignalLog rec;   // outlives the engine that reports into it
    UpgradeDev dev(unit.path(), "SN");
    rec.attach(&dev);
    QVERIFY(!runOnce(unit, rec, dev, versions(false)));
    QCOMPARE(rec.finished(), QList<bool>{false});
    bool named = false;
    for (const QString &line : LogCapture::lines())
        named = named || (line.contains("avd image refused:") && line.contains(file) && line.contains(reason));
    QVERIFY2(named, qPrintable(LogCapture::lines().join('\n')));
    QCOMPARE(unit.framesReceived(), 0);
    QCOMPARE(chipState(unit).bootCommands, 0);
}

void TestAvdBurn::nextRunLeavesTheBootPath()
{
    // A run that fails inside the flash loader leaves the chip in its boot
    // path; the next run's prelude gives the line back to the MCU and the
    // images are written whole.
    Package pkg;
    writeAvdPackage(pkg, false);
    SimUnit unit;
    QVERIFY(unit.start(std::string(kUnitItems) + ",avd-refuse-write=1"));
    SignalLog rec;   // outlives the engine that reports into it
    UpgradeDev dev(unit.path(), "SN");
    rec.attach(&dev);
    // The first write request is refused once; its repetition is accepted.
    QVERIFY2(runOnce(unit, rec, dev, versions(false)), qPrintable(LogCapture::lines().join('\n')));
    QVERIFY(LogCapture::contains("ReSend"));
    {
        const ChipState s = chipState(unit);
        QCOMPARE(s.firmware, images().firmwareLow + images().firmwareHigh);
        QCOMPARE(s.cola, images().cola);
    }

    SimUnit failing;
    QVERIFY(failing.start(std::string(kUnitItems) + ",avd-crc-differs=1"));
    SignalLog rec2;
    UpgradeDev dev2(failing.path(), "SN");
    rec2.attach(&dev2);
    QVERIFY(!runOnce(failing, rec2, dev2, versions(false)));
    QVERIFY(chipState(failing).inPath);
    LogCapture::clear();
    // Second run on the same unit, still faulty: the prelude ends the boot
    // path first, and the chip is entered again.
    QVERIFY(!runOnce(failing, rec2, dev2, versions(false)));
    QCOMPARE(chipState(failing).bootCommands, 2);
    QVERIFY(LogCapture::contains("verify avd firmware fail! crc:"));
    QVERIFY(chipState(failing).inPath);

    // Third run on the same unit, its fault gone, the chip still in its boot
    // path: the run succeeds and the images are on the chip whole.
    failing.sim().clear_faults(0);
    LogCapture::clear();
    QVERIFY2(runOnce(failing, rec2, dev2, versions(false)), qPrintable(LogCapture::lines().join('\n')));
    const ChipState s = chipState(failing);
    const Images im = images();
    QCOMPARE(s.bootCommands, 3);
    QCOMPARE(s.firmware, im.firmwareLow + im.firmwareHigh);
    QCOMPARE(s.gap, QByteArray(0x2000, '\xFF'));
    QCOMPARE(s.cola, im.cola);
    QVERIFY(!s.inPath);
    QCOMPARE(rec2.finished(), (QList<bool>{false, false, true}));
}

// Another run swaps a new package in (or empties the directory) while this
// run is under way: every file changes after the pre-flight check, at the
// run's first progress report. What reaches the unit is still the images
// the check read, byte for byte.
void TestAvdBurn::imagesChangedAfterPreflightAreNotSent()
{
    Package pkg;
    const QByteArray mcu = pattern(3000, 1);
    const QByteArray dsp = pattern(1500, 2);
    const QByteArray preloader = pattern(700, 15);
    const QByteArray flashLoader = pattern(1500, 16);
    pkg.write("app.bin", mcu);
    pkg.write("dsp_0x00200000.dat", dsp);
    writeAvdPackage(pkg, true);
    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    SignalLog rec;
    UpgradeDev dev(unit.path(), "SN");
    rec.attach(&dev);
    std::atomic<bool> changed{false};
    const QString avd = avdDir(pkg);
    QObject::connect(&dev, &UpgradeDev::signal_upg_progress, &dev, [&](int) {
        if (changed.exchange(true))
            return;
        // Same sizes, other bytes; the att image goes away.
        pkg.write("app.bin", pattern(3000, 91));
        pkg.write("dsp_0x00200000.dat", pattern(1500, 92));
        writeFile(avd, "pre_loader.bin", pattern(700, 93));
        writeFile(avd, "flash_loader.bin", pattern(1500, 94));
        writeFile(avd, "DA.spihex", hexImage({{0, pattern(0x1000, 95)}, {0x3000, pattern(1000, 96)}}));
        writeFile(avd, "Conf.spihex", hexImage({{kColaAddr, pattern(3000, 97)}}));
        QFile::remove(avd + "/att.spihex");
    }, Qt::DirectConnection);
    QVERIFY2(runOnce(unit, rec, dev, versions(true)), qPrintable(LogCapture::lines().join('\n')));
    QVERIFY(changed);

    const ChipState s = chipState(unit);
    const Images im = images();
    QVERIFY2(s.errors.empty(), s.errors.empty() ? "" : s.errors.front().c_str());
    QCOMPARE(s.firmware, im.firmwareLow + im.firmwareHigh);
    QCOMPARE(s.cola, im.cola);
    QCOMPARE(s.att, im.att);
    const auto sent = unit.sim().with_unit(0, [](unitsim::UnitModel &u) {
        const auto *chip = u.handler_as<unitsim::AvdProtocol>("avd");
        const auto *burn = u.handler_as<unitsim::UpgradeProtocol>("upgrade");
        return QList<QByteArray>{bytes(chip->chip().preloader()), bytes(chip->chip().flash_loader()),
                                 bytes(burn->mcu().stream), bytes(burn->dsp_images().at(0))};
    });
    QCOMPARE(sent[0], preloader);
    QCOMPARE(sent[1], flashLoader);
    QCOMPARE(sent[2].left(mcu.size()), mcu);
    QCOMPARE(sent[3], dsp);
}

void TestAvdBurn::packetHelpers()
{
    const QByteArray digits("123456789");
    QByteArray copy = digits;
    QCOMPARE(checksum::crc16_xmodem(reinterpret_cast<unsigned char *>(copy.data()), 9), (unsigned short)0x31C3);
    const uint8_t x[] = {0x12, 0x34, 0x56};
    QCOMPARE(int(checksum::xor8(0x01, x, 3)), 0x12 ^ 0x34 ^ 0x56 ^ 0x01);

    UpgradeDev dev("none", "SN");
    _cv_avd_send_packet_t p{};
    p.head = 0x46;
    p.len = 2056;
    QVERIFY(!UpgradeDevTestAccess::SendAvdFlashloaderPacket(dev, &p));
    QVERIFY(LogCapture::contains("err len"));
    QVERIFY(!UpgradeDevTestAccess::SendAvdChangeBaudrateCmd(dev, 38400));
}

QTEST_GUILESS_MAIN(TestAvdBurn)
#include "test_avd_burn.moc"
