/*
 * Runs the upgrade engine end to end against a simulated unit. Each run test writes MCU and DSP
 * images into a temporary Package, starts SimUnit with a unit description and an optional fault,
 * and builds an UpgradeDev on the unit's path with an EngineRecorder attached. It then calls
 * Start, waits for one finished signal and then for the thread, and inspects the simulator's
 * upgrade handler, the captured log and the open descriptors. Other tests check helpers directly:
 * DSP load addresses from file names, the DSP size table, shared image copies and the
 * StageProgress points.
 */
#include <QtTest>
#include <cmath>
#include <memory>

#include "support/enginefixture.h"
#include "package/firmwarepackage.h"
#include "upgrade/upgradedev.h"
#include "support/upgradedevtestaccess.h"
#include "upgrade_protocol.h"

using namespace enginetest;

namespace {
// Each wait ends as soon as its condition holds, so this bound only limits a hung run.
constexpr int kRunGuardMs = 180000;   // hang guard only
constexpr char kUnitItems[] = "type=k3720-BS,mcu=v1.0.0.0,hd=H001,avd=v1.0.0";

// As in the country-code test, with BsPu also set to 0. Only the MCU version differs from its
// standard, so Start has work unless a test makes the two equal.
_st_dev_ver_info mcuOnly()
{
    _st_dev_ver_info info;
    info.BsPu = 0;
    info.McuVer = "v1.0.0.0";
    info.AvdVer = "v1.0.0";
    info.HdVer = "H001";
    info.StdMcuVer = "v2.0.0.0";
    info.StdAvdVer = "v1.0.0";
    return info;
}

// The progress a divisor-1 run reports for the given image sizes.
QList<int> expectedProgress(int mcuSize, const QList<int> &dspSizes)
{
    // First the fixed points before the first MCU packet. Then one point per packet of up to 1024
    // bytes, at 22 plus 26 times the share sent, truncated. For 3000 bytes: 1024 sent gives 30,
    // 2048 gives 39, and 3000 gives 48.
    QList<int> p{0, 12, 14, 16, 18, 20, 22};
    unsigned remaining = static_cast<unsigned>(mcuSize);
    while (remaining != 0) {
        // qMin lets the last packet be shorter than 1024 bytes without the unsigned count wrapping
        // below zero.
        remaining -= qMin(remaining, 1024u);
        const double sent = 1.0 - static_cast<double>(remaining) / mcuSize;
        p << static_cast<int>(22 + 26 * sent);
    }
    // Fixed points between the images; 48 appears twice, once as the last MCU packet and once
    // here.
    p << 48 << 50 << 52 << 54;
    unsigned total = 0;
    int packets = 0;
    for (int s : dspSizes) {
        // Each DSP size is rounded down to a multiple of 1024 and then 1024 is added, so 1500
        // counts as 2048 and 2048 counts as 3072, giving a total of 5120. The packet count uses
        // the real ceiling, 2 plus 2. The bar therefore runs against 5 while only 4 packets go
        // out: 54 + 44 * k / 5 gives 62, 71, 80 and 89, and the explicit 98 and 100 follow.
        total += (static_cast<unsigned>(s) & 0xFFFFFC00u) + 0x400u;
        packets += (s + 1023) / 1024;
    }
    // total / 1024 is an exact unsigned division because total is always a multiple of 1024.
    for (int k = 1; k <= packets; ++k)
        p << static_cast<int>(44 * (static_cast<double>(k) / (total / 1024)) + 54);
    p << 98 << 100;
    return p;
}

// The unit receives each image in whole 1024-byte packets, with the last one filled with 0xFF;
// 1500 bytes become 2048.
QByteArray padded(const QByteArray &image)
{
    QByteArray out = image;
    const int packets = (image.size() + 1023) / 1024;
    out.append(QByteArray(packets * 1024 - image.size(), '\xFF'));
    return out;
}

// Copies a simulator byte vector into a QByteArray so it can be compared with the images.
QByteArray bytes(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<int>(v.size()));
}
}  // namespace

class TestUpgradeDev : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { LogCapture::install(); }
    void init() { LogCapture::clear(); }

    void equalVersionsNeedNoRun();
    void mcuAndDspImagesArriveWhole();
    void progressOfASmallRun();
    void faultsEndTheRun_data();
    void faultsEndTheRun();
    void preflightRefusesBeforeSending_data();
    void preflightRefusesBeforeSending();
    void destroyingARunningEngineReleasesThePort();
    void dspLoadAddress_data();
    void dspLoadAddress();
    void dspSizeTable();
    void stageProgress_data();
    void stageProgress();
    void imageCopiesAreShared();
    void aHandedPackageIsTheOneSent();
};

void TestUpgradeDev::equalVersionsNeedNoRun()
{
    Package pkg;
    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    EngineRecorder rec;
    UpgradeDev dev(unit.path(), "SN");
    rec.attach(&dev);
    _st_dev_ver_info info = mcuOnly();
    // With the MCU and AVD versions both equal, there is nothing to send.
    info.StdMcuVer = info.McuVer;
    // Start returns 0 without a running thread; no frame reaches the unit and no extra port
    // descriptor stays open.
    QCOMPARE(dev.Start(info), 0);
    QCOMPARE(rec.finished().size(), 1);   // emitted before Start returned
    QCOMPARE(rec.finished().at(0), true);
    QVERIFY(!dev.isRunning());
    QVERIFY(LogCapture::contains("No need to upgrade"));
    QCOMPARE(openDescriptors(unit.path()), 1);   // only the simulator's own
    QCOMPARE(unit.framesReceived(), 0);
}

void TestUpgradeDev::mcuAndDspImagesArriveWhole()
{
    Package pkg;
    // Above 255 KiB, so that the packet counter wraps.
    const QByteArray mcu = pattern(300 * 1024 + 77, 1);
    const QByteArray dsp1 = pattern(1500, 2);
    const QByteArray dsp2 = pattern(2048, 3);
    pkg.write("app_v2.bin", mcu);
    pkg.write("dsp_a_0x00200000.dat", dsp1);
    pkg.write("dsp_b_0x00300000.dat", dsp2);

    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    EngineRecorder rec;
    UpgradeDev dev(unit.path(), "SN");
    rec.attach(&dev);
    _st_dev_ver_info info = mcuOnly();
    dev.Start(info);
    QTRY_COMPARE_WITH_TIMEOUT(rec.finished().size(), 1, kRunGuardMs);
    QVERIFY(dev.wait(kRunGuardMs));
    QCOMPARE(rec.finished().at(0), true);
    // The reported points must match expectedProgress for a 301-packet MCU image and the two DSP
    // images.
    QCOMPARE(rec.progress(), expectedProgress(mcu.size(), {dsp1.size(), dsp2.size()}));

    unitsim::BurnRecord m, d;
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::string> errors;
    unit.sim().with_unit(0, [&](unitsim::UnitModel &u) {
        auto *p = u.handler_as<unitsim::UpgradeProtocol>("upgrade");
        m = p->mcu();
        d = p->dsp();
        images = p->dsp_images();
        errors = p->errors();
        return 0;
    });
    QVERIFY2(errors.empty(), errors.empty() ? "" : errors.front().c_str());
    QVERIFY(m.ended && d.ended);
    // The announced MCU size uses the same rounding: 307277 bytes give 307200 + 1024 = 308224.
    QCOMPARE(m.announced, ((static_cast<unsigned>(mcu.size()) & 0xFFFFFC00u) + 0x400u));
    QCOMPARE(bytes(m.stream), padded(mcu));
    // 307277 bytes need 301 packets. Counters start at 1, so index 254 holds 255, index 255 wraps
    // to 0, and counting continues from 1.
    QCOMPARE(m.counters.size(), size_t(301));
    QCOMPARE(m.counters[254], uint8_t(255));
    QCOMPARE(m.counters[255], uint8_t(0));   // wrapped
    QCOMPARE(m.counters[256], uint8_t(1));

    QCOMPARE(d.start_flag, uint8_t(0));        // no radio stage follows
    // The DSP images travel as one stream, each padded on its own, and the handler also splits
    // them back into the two unpadded images.
    QCOMPARE(bytes(d.stream), padded(dsp1) + padded(dsp2));
    QCOMPARE(images.size(), size_t(2));
    QCOMPARE(bytes(images[0]), dsp1);
    QCOMPARE(bytes(images[1]), dsp2);
    QCOMPARE(d.counters, (std::vector<uint8_t>{1, 2, 3, 4}));   // numbering runs across images
    const QByteArray size = bytes(d.size_payload);
    // The size payload is 136 bytes. It holds the total 5120 big-endian at offset 8 and the image
    // count 2 little-endian at offset 12. Then comes one size and load address per image,
    // little-endian: 1500 at 0x200000 and 2048 at 0x300000.
    QCOMPARE(size.size(), 136);
    QCOMPARE(size.mid(8, 4), QByteArray::fromHex("00001400"));   // 5120, big-endian
    QCOMPARE(size.mid(12, 4), QByteArray::fromHex("02000000"));
    QCOMPARE(size.mid(16, 16), QByteArray::fromHex("dc05000000002000" "0008000000003000"));
}

// Every percentage of a small run, written out: 3000 bytes of MCU image
// (packets of 1024, 1024 and 952 bytes) and DSP images of 1500 and 2048
// bytes (four packets, counted against five).
void TestUpgradeDev::progressOfASmallRun()
{
    Package pkg;
    pkg.write("app_v2.bin", pattern(3000, 4));
    pkg.write("dsp_a_0x00200000.dat", pattern(1500, 5));
    pkg.write("dsp_b_0x00300000.dat", pattern(2048, 6));
    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    EngineRecorder rec;
    UpgradeDev dev(unit.path(), "SN");
    rec.attach(&dev);
    _st_dev_ver_info info = mcuOnly();
    dev.Start(info);
    QTRY_COMPARE_WITH_TIMEOUT(rec.finished().size(), 1, kRunGuardMs);
    QVERIFY(dev.wait(kRunGuardMs));
    QCOMPARE(rec.finished().at(0), true);
    const QList<int> expected{0,  12, 14, 16, 18, 20, 22,   // before the first MCU packet
                              30, 39, 48,                   // MCU packets
                              48, 50, 52, 54,               // between the two images
                              62, 71, 80, 89,               // DSP packets
                              98, 100};                     // the end
    QCOMPARE(rec.progress(), expected);
}

void TestUpgradeDev::faultsEndTheRun_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("logged");
    // Each fault is appended to the unit description. The rows give whether the run succeeds and
    // the lines the log must hold. An unplug only has to end the run, and a corrupted checksum
    // costs one resend while the run still succeeds.
    QTest::newRow("every packet refused") << "refuse-packet=0" << false
        << QStringList{"send mcu upg file pack cmd err", "ReSend"};
    QTest::newRow("wrong answer") << "wrong-answer=a2" << false << QStringList{"get wrong cmd: a2", "ReSend"};
    QTest::newRow("silent after the size") << "silent-after=3" << false
        << QStringList{"recv hup cmd timeout", "ReSend"};
    QTest::newRow("unplugged mid-image") << "unplug-after-packets=3" << false << QStringList{};
    QTest::newRow("lost answer, packet sent again") << "corrupt-checksum=4" << true << QStringList{"ReSend"};
}

void TestUpgradeDev::faultsEndTheRun()
{
    QFETCH(QString, fault);
    QFETCH(bool, ok);
    QFETCH(QStringList, logged);
    Package pkg;
    const QByteArray mcu = pattern(5000, 4);
    pkg.write("app.bin", mcu);
    pkg.write("dsp_0x00200000.dat", pattern(3000, 5));
    SimUnit unit;
    QVERIFY(unit.start(std::string(kUnitItems) + "," + fault.toStdString()));
    EngineRecorder rec;
    UpgradeDev dev(unit.path(), "SN");
    rec.attach(&dev);
    _st_dev_ver_info info = mcuOnly();
    dev.Start(info);
    QTRY_COMPARE_WITH_TIMEOUT(rec.finished().size(), 1, kRunGuardMs);
    QVERIFY(dev.wait(kRunGuardMs));
    QCOMPARE(rec.finished().at(0), ok);
    for (const QString &text : logged)
        QVERIFY2(LogCapture::contains(text), qPrintable(text));
    QCOMPARE(rec.finished().size(), 1);
    // After an unplug the simulator holds no descriptor either, so 0 is expected then; otherwise
    // only the simulator's own descriptor remains.
    QCOMPARE(openDescriptors(unit.path()), unit.sim().is_plugged(0) ? 1 : 0);
    if (fault == "refuse-packet=0") {
        // The first packet four times, then nothing more.
        const auto packets = unit.sim().with_unit(0, [](unitsim::UnitModel &u) {
            return u.frames_in(unitsim::CmdUpgFilePack);
        });
        // All four frames hold 1 at byte 1, so the same first packet was repeated and no later
        // packet was sent.
        QCOMPARE(packets.size(), size_t(4));
        for (const auto &p : packets)
            QCOMPARE(int(p.bytes.at(1)), 1);
    }
}

void TestUpgradeDev::preflightRefusesBeforeSending_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("radio");
    QTest::addColumn<QString>("logged");
    // Each layout selects which images are written. Every refusal must be logged and must happen
    // before any frame reaches the unit. The last row's pattern is a regular expression with two
    // alternatives.
    QTest::newRow("no MCU image") << "dsp" << false << "upgrade file missing:";
    QTest::newRow("empty MCU image") << "empty-mcu" << false << "upgrade file empty or not a file:";
    QTest::newRow("empty DSP image") << "empty-dsp" << false << "upgrade file empty or not a file:";
    QTest::newRow("no DSP image") << "mcu" << false << "dsp file not exists";
    QTest::newRow("16 DSP images") << "16-dsp" << false << "too many dsp files:";
    // Refused either for the missing AVD images or, in a build without the
    // AVD stage, for the stage itself.
    QTest::newRow("radio stage without its images") << "full" << true
        << "upgrade file missing:|avd upgrade not available";
}

void TestUpgradeDev::preflightRefusesBeforeSending()
{
    QFETCH(QString, layout);
    QFETCH(bool, radio);
    QFETCH(QString, logged);
    Package pkg;
    // Every layout except dsp and empty-mcu starts from a 2000-byte MCU image.
    if (layout == "full" || layout == "mcu" || layout == "16-dsp" || layout == "empty-dsp")
        pkg.write("app.bin", pattern(2000, 6));
    if (layout == "empty-mcu")
        pkg.write("app.bin", QByteArray());
    if (layout == "full" || layout == "dsp" || layout == "empty-mcu")
        pkg.write("dsp_0x00200000.dat", pattern(100, 7));
    if (layout == "empty-dsp")
        pkg.write("dsp_0x00200000.dat", QByteArray());
    if (layout == "16-dsp") {
        // Names carry a two-digit index and an eight-digit hex address from 0x200000 to 0x20F000,
        // so each file is a valid DSP image and only their number is refused.
        for (int i = 0; i < 16; ++i)
            pkg.write(QString("dsp%1_0x%2.dat").arg(i, 2, 10, QChar('0')).arg(0x200000 + i * 0x1000, 8, 16, QChar('0')),
                      pattern(100, i));
    }
    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    EngineRecorder rec;
    UpgradeDev dev(unit.path(), "SN");
    rec.attach(&dev);
    _st_dev_ver_info info = mcuOnly();
    // A higher AVD standard version adds the radio stage to the run.
    if (radio)
        info.StdAvdVer = "v2.0.0";
    dev.Start(info);
    QTRY_COMPARE_WITH_TIMEOUT(rec.finished().size(), 1, kRunGuardMs);
    QVERIFY(dev.wait(kRunGuardMs));
    QCOMPARE(rec.finished().at(0), false);
    const QRegularExpression expected(logged);
    // Any captured line may match the pattern; on failure the whole log is printed.
    QVERIFY2(!LogCapture::lines().filter(expected).isEmpty(), qPrintable(LogCapture::lines().join('\n')));
    QCOMPARE(unit.framesReceived(), 0);
    QCOMPARE(openDescriptors(unit.path()), 1);
}

void TestUpgradeDev::destroyingARunningEngineReleasesThePort()
{
    Package pkg;
    pkg.write("app.bin", pattern(5000, 8));
    pkg.write("dsp_0x00200000.dat", pattern(3000, 9));
    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    EngineRecorder rec;
    auto dev = std::make_unique<UpgradeDev>(unit.path(), "SN");
    rec.attach(dev.get());
    _st_dev_ver_info info = mcuOnly();
    dev->Start(info);
    // Inside the pause after the first start command.
    QTRY_VERIFY_WITH_TIMEOUT(rec.progress().contains(16), kRunGuardMs);
    // While the engine runs it holds the port next to the simulator's own descriptor. Destroying
    // it must close that descriptor at once, and the finished signal still arrives, reporting
    // failure.
    QCOMPARE(openDescriptors(unit.path()), 2);
    dev.reset();
    QCOMPARE(openDescriptors(unit.path()), 1);
    QTRY_COMPARE_WITH_TIMEOUT(rec.finished().size(), 1, kRunGuardMs);
    QCOMPARE(rec.finished().at(0), false);
}

void TestUpgradeDev::dspLoadAddress_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<uint>("address");
    // The address is parsed as hex between the last 0x and the first .dat. A name with no 0x gives
    // 0, and so does a value beyond the 32-bit signed range.
    QTest::newRow("plain") << "/a/MCU/dsp_0x00200000.dat" << 0x200000u;
    QTest::newRow("last 0x counts") << "/a/0x10/dsp_0x300000.dat" << 0x300000u;
    QTest::newRow("no 0x, not hex") << "/a/MCU/dsp_image.dat" << 0u;
    QTest::newRow("first .dat counts") << "/a/x_0x1F.dat.dat" << 0x1Fu;
    QTest::newRow("too large for 32-bit signed") << "/a/x_0x80000000.dat" << 0u;
}

void TestUpgradeDev::dspLoadAddress()
{
    QFETCH(QString, path);
    QFETCH(uint, address);
    QCOMPARE(UpgradeDev::DspLoadAddress(path), address);
}

void TestUpgradeDev::dspSizeTable()
{
    Package pkg;
    pkg.write("dsp1_0x00200000.dat", pattern(1500, 1));
    pkg.write("dsp2_0x00300000.dat", pattern(2048, 2));
    // No unit is started, and the path argument is never opened by this test.
    UpgradeDev dev("unused", "SN");
    _st_dev_ver_info info = mcuOnly();
    info.StdMcuVer = info.McuVer;   // Start only records the versions
    dev.Start(info);
    char buf[300] = {};
    int len = 0;
    // A 135-byte buffer is one byte short of the 136-byte table, so preparation fails and logs the
    // shortage.
    QVERIFY(!UpgradeDevTestAccess::PrepareDspFileSizeInfo(dev, buf, 135, &len));
    QVERIFY(LogCapture::contains("not enough size"));
    QVERIFY(UpgradeDevTestAccess::PrepareDspFileSizeInfo(dev, buf, sizeof(buf), &len));
    QCOMPARE(len, 136);
    const QByteArray p(buf, len);
    QCOMPARE(p.left(8), QByteArray("\x37pp.bin\0", 8));
    QCOMPARE(p.mid(8, 4), QByteArray::fromHex("00001400"));
    QCOMPARE(p.mid(12, 4), QByteArray::fromHex("02000000"));
    QCOMPARE(p.mid(16, 16), QByteArray::fromHex("dc05000000002000" "0008000000003000"));
    // After the two 8-byte entries the table is zeros: 104 bytes, room for 13 more entries, 15 in
    // all.
    QCOMPARE(p.mid(32), QByteArray(104, '\0'));
    QVERIFY(LogCapture::contains("dsp size addr: 1500   200000  Total size: 2048"));
}

// Engines that read the same file with the same content hold one copy; a
// file changed since gives the next reader a copy of its own and leaves the
// earlier one as it was read.
void TestUpgradeDev::imageCopiesAreShared()
{
    Package pkg;
    // Two reads of an unchanged file hand back the same data pointer.
    const QString path = pkg.write("app.bin", pattern(3000, 1));
    UpgImage first;
    UpgImage second;
    QString why;
    QVERIFY(upg_read_image(path, &first, &why));
    QVERIFY(upg_read_image(path, &second, &why));
    QCOMPARE(first.data.get(), second.data.get());
    QCOMPARE(first.bytes(), pattern(3000, 1));

    pkg.write("app.bin", pattern(3000, 2));
    UpgImage third;
    QVERIFY(upg_read_image(path, &third, &why));
    QVERIFY(third.data.get() != first.data.get());
    QCOMPARE(third.bytes(), pattern(3000, 2));
    QCOMPARE(first.bytes(), pattern(3000, 1));

    // An empty file and a directory fail with different reasons, and a failed read leaves the
    // image absent.
    pkg.write("app.bin", QByteArray());
    UpgImage empty;
    QVERIFY(!upg_read_image(path, &empty, &why));
    QCOMPARE(why, QString("upgrade file empty or not a file:"));
    QVERIFY(!upg_read_image(pkg.mcuDir(), &empty, &why));
    QCOMPARE(why, QString("upgrade file missing:"));
    QVERIFY(!empty.present());
}

// The bar's points as every stage reported them when each was written out at
// its step; a run with a radio stage halves the first half part by part.
void TestUpgradeDev::stageProgress_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("expected");
    using P = StageProgress;
    // one is for a run without a radio stage, two for a run with one. Rows that check two points
    // pack them as a + 100 * b (1000 for RTX), so one int column holds both.
    const P one(false);
    const P two(true);
    QTest::newRow("prelude") << one.prelude(P::PreludeMid) + 100 * one.prelude(P::PreludeEnd) << 12 + 100 * 14;
    QTest::newRow("prelude, radio follows") << two.prelude(P::PreludeMid) + 100 * two.prelude(P::PreludeEnd)
                                            << 6 + 100 * 7;
    QTest::newRow("prelude start") << two.prelude(P::PreludeStart) << 0;
    QTest::newRow("MCU start") << one.mcu(P::McuStarted) << 16;
    // With a radio stage the points are halved and truncated: a half MCU image drops from 35 to
    // 17, a half DSP image from 76 to 38, and DSP done from 100 to 50.
    QTest::newRow("MCU done, radio follows") << two.mcu(P::McuDone) << 25;
    QTest::newRow("MCU image half") << one.mcu_image(0.5) << 35;
    QTest::newRow("MCU image half, radio follows") << two.mcu_image(0.5) << 17;
    QTest::newRow("DSP started") << one.dsp(P::DspStarted) << 52;
    QTest::newRow("DSP image sent, radio follows") << two.dsp(P::DspImageSent) << 49;
    QTest::newRow("DSP image half") << one.dsp_image(0.5) << 76;
    QTest::newRow("DSP image half, radio follows") << two.dsp_image(0.5) << 38;
    QTest::newRow("DSP done") << one.dsp_done() << 100;
    QTest::newRow("DSP done, radio follows") << two.dsp_done() << 50;
    // The AVD and RTX points are static and lie in the second half, from 51 up. The AVD base
    // depends on the image kind and on whether another image follows, so Conf done is 82 with att
    // following and 100 when it is last.
    QTest::newRow("AVD firmware") << P::avd(P::avd_base(CV_PROGRAM_FIRMWARE, true), P::AvdBootMode) << 51;
    QTest::newRow("AVD Conf, att follows") << P::avd(P::avd_base(CV_PROGRAM_COLA, true), P::AvdDone) << 82;
    QTest::newRow("AVD Conf, last image") << P::avd(P::avd_base(CV_PROGRAM_COLA, false), P::AvdDone) << 100;
    QTest::newRow("AVD att") << P::avd(P::avd_base(CV_PROGRAM_ATT, true), P::AvdErased) << 89;
    QTest::newRow("AVD programming") << P::avd_program(50, 999, 1000) << 65;
    QTest::newRow("RTX") << int(P::RtxBootMode) + 1000 * int(P::RtxVerified) << 51 + 1000 * 100;
}

void TestUpgradeDev::stageProgress()
{
    QFETCH(int, value);
    QFETCH(int, expected);
    QCOMPARE(value, expected);
}

// A run started with a package sends that package's images, not those of
// the package in the download directory.
void TestUpgradeDev::aHandedPackageIsTheOneSent()
{
    Package other;
    const QByteArray mcu = pattern(3000, 7);
    const QByteArray dsp = pattern(1100, 8);
    other.write("app_v2.bin", mcu);
    other.write("dsp_a_0x00200000.dat", dsp);
    Package installed;   // the download directory's; its images differ
    installed.write("app_v2.bin", pattern(2000, 9));
    installed.write("dsp_a_0x00200000.dat", pattern(900, 10));

    SimUnit unit;
    QVERIFY(unit.start(kUnitItems));
    EngineRecorder rec;
    UpgradeDev dev(unit.path(), "SN");
    rec.attach(&dev);
    _st_dev_ver_info info = mcuOnly();
    // The handed package's Upgrade_pack directory is used, so the unit must receive its images and
    // not the installed package's smaller ones.
    dev.Start(info, FirmwarePackage::at(other.root() + "/Upgrade/Upgrade_pack/"));
    QTRY_COMPARE_WITH_TIMEOUT(rec.finished().size(), 1, kRunGuardMs);
    QVERIFY(dev.wait(kRunGuardMs));
    QCOMPARE(rec.finished().at(0), true);
    QList<QByteArray> sent = unit.sim().with_unit(0, [&](unitsim::UnitModel &u) {
        auto *p = u.handler_as<unitsim::UpgradeProtocol>("upgrade");
        return QList<QByteArray>{bytes(p->mcu().stream), bytes(p->dsp_images().at(0))};
    });
    QCOMPARE(sent[0], padded(mcu));
    // The DSP image is compared unpadded, because the handler splits each image back out of the
    // stream.
    QCOMPARE(sent[1], dsp);
}

// A GUI-less main still runs a core event loop, which the QTRY waits spin.
QTEST_GUILESS_MAIN(TestUpgradeDev)
#include "test_upgradedev.moc"
