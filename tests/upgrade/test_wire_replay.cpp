// Wire transcripts of whole upgrade runs against the unit simulator: every
// byte the engine sent and every byte the unit answered, with the line
// speed of each, compared byte for byte with the fixtures in fixtures/.
// A change of what goes over the line fails here first; a deliberate one is
// recorded anew with BREVANT_WIRE_RECORD=1 (see the README's test section).
#include <QtTest>
#include <mutex>

#include "app/settingmanage.h"
#include "support/enginefixture.h"
#include "package_writer.h"
#include "upgrade/upgradedev.h"
#include "support/wiretranscript.h"

using namespace enginetest;

namespace {
constexpr int kRunGuardMs = 240000;   // hang guard only

// Small images: a few packets per stage keep the fixtures small. MCU and DSP
// cover a full and a short packet; the AVD images include att.
pkgmaker::Sizes smallSizes()
{
    pkgmaker::Sizes s;
    s.mcu = 1500;
    s.dsp = 1100;
    s.avdFirmware = 600;
    s.avdConf = 300;
    s.avdAtt = 200;
    s.avdPreloader = 300;
    s.avdFlashLoader = 400;
    s.rtxImage = 700;
    s.rtxPreloader = 300;
    s.rtxFlashLoader = 400;
    return s;
}

enum Stages { McuOnly, RadioOnly, McuAndRadio };

_st_dev_ver_info versions(Stages stages)
{
    _st_dev_ver_info info;
    info.BsPu = 0;
    info.McuVer = "v1.0.0.0";
    info.AvdVer = "v1.0.0";
    info.HdVer = "H001";
    info.StdMcuVer = stages == RadioOnly ? "v1.0.0.0" : "v2.0.0.0";
    info.StdAvdVer = stages == McuOnly ? "v1.0.0" : "v2.0.0";
    return info;
}

QString label(const unitsim::WireSegment &s)
{
    return QString("%1 %2").arg(s.baud).arg(s.eight_n_one ? "8N1" : "other");
}

wiretranscript::Stream stream(const QString &name, const std::vector<unitsim::WireSegment> &segments)
{
    wiretranscript::Stream s{name, {}};
    for (const auto &seg : segments)
        s.blocks.append({label(seg), QByteArray(reinterpret_cast<const char *>(seg.bytes.data()),
                                                static_cast<int>(seg.bytes.size()))});
    return s;
}

QString fixturePath(const QString &name)
{
    return QStringLiteral(BREVANT_TEST_SOURCE_DIR "/fixtures/%1.wire").arg(name);
}
}  // namespace

class TestWireReplay : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        LogCapture::install();
        qRegisterMetaType<uint32_t>("uint32_t");
        m_pkg.reset(new Package);
        pkgmaker::Versions v{"v2.0.0.0", "v2.0.0", "v2.0.0.0", "v2.0.0"};
        QVERIFY(pkgmaker::write_headset_package(m_pkg->root() + "/Upgrade", "H001", v, smallSizes()));
        SettingManage::destroy_instance();
        // The configured code differs from the unit's in the first run only.
        QVERIFY(SettingManage::write_encoded_settings("[Config]\nSetCountryCode=1\nCountryCode=2B\n"));
    }

    void run_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<int>("rtx");
        QTest::addColumn<int>("stages");
        QTest::addColumn<QList<int>>("progress");
        QTest::addColumn<QList<int>>("stages_seen");
        using S = UpgradeDev::Stage;
        const QList<int> mcuDsp{int(S::Preflight), int(S::CountryCode), int(S::Prelude), int(S::Mcu), int(S::Dsp)};
        // The percentages every stage kind reported for these images when
        // they were made by hand at each step: the bar must not change.
        QTest::newRow("MCU and DSP, country code written")
            << "mcu_dsp_country" << "type=k3720-BS,mcu=v1.0.0.0,hd=H001,avd=v1.0.0,rtx=1,country=1a" << 1
            << int(McuOnly)
            << QList<int>{0, 12, 14, 16, 18, 20, 22, 39, 48, 48, 50, 52, 54, 76, 98, 98, 100} << mcuDsp;
        QTest::newRow("MCU, DSP and RTX module")
            << "mcu_dsp_rtx" << "type=k3720-BS,mcu=v1.0.0.0,hd=H001,avd=v1.0.0,rtx=1,country=2b" << 1
            << int(McuAndRadio)
            << QList<int>{0, 6, 7, 8, 9, 10, 11, 19, 24, 24, 25, 26, 27, 38, 49, 49, 50,
                          51, 55, 58, 60, 65, 75, 95, 100}
            << (QList<int>(mcuDsp) << int(S::Rtx));
        QList<int> avd{0, 6, 7, 51, 52, 53, 54, 55, 56};
        avd << QVector<int>(22, 62).toList() << QVector<int>(18, 66).toList() << QList<int>{67, 68, 69, 70, 71, 72}
            << QVector<int>(21, 82).toList() << QList<int>{85, 86, 87, 88, 89, 90} << QVector<int>(15, 100).toList();
        QTest::newRow("AVD images with att")
            << "avd_att" << "type=k3720-BS,mcu=v1.0.0.0,hd=H001,avd=v1.0.0" << 0 << int(RadioOnly) << avd
            << QList<int>{int(S::Preflight), int(S::CountryCode), int(S::Prelude), int(S::Avd)};
    }

    void run()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, unit);
        QFETCH(int, rtx);
        QFETCH(int, stages);
        QFETCH(QList<int>, progress);
        QFETCH(QList<int>, stages_seen);
        SimUnit sim;
        QVERIFY(sim.start(unit.toStdString()));
        EngineRecorder rec;
        std::mutex stageLock;
        QList<int> seen;
        UpgradeDev::Stage last = UpgradeDev::Stage::Idle;
        {
            UpgradeDev dev(sim.path(), "SN", static_cast<char>(rtx));
            rec.attach(&dev);
            QCOMPARE(dev.current_stage(), UpgradeDev::Stage::Idle);
            // Each stage as the run enters it, and what the engine says it is in then.
            QObject::connect(&dev, &UpgradeDev::signal_upg_stage, &dev, [&](UpgradeDev::Stage s) {
                std::lock_guard<std::mutex> lock(stageLock);
                seen << int(s);
                if (dev.current_stage() != s)
                    seen << -1;
            }, Qt::DirectConnection);
            _st_dev_ver_info info = versions(static_cast<Stages>(stages));
            dev.Start(info);
            QTRY_VERIFY_WITH_TIMEOUT(!rec.finished().isEmpty(), kRunGuardMs);
            QVERIFY(dev.wait(kRunGuardMs));
            last = dev.current_stage();
        }
        const wiretranscript::Transcript t{stream("to-unit", sim.sim().wire_in(0)),
                                           stream("from-unit", sim.sim().wire_out(0))};
        const QString heading = QString("%1: every byte of one run, per direction, with its line setting.\n"
                                        "Recorded by test_wire_replay with BREVANT_WIRE_RECORD=1.")
                                    .arg(QString::fromLatin1(QTest::currentDataTag()));
        const QString diff = wiretranscript::replay(fixturePath(fixture), t, heading);
        // The wire first: its first difference says more than the result.
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        QCOMPARE(rec.finished(), QList<bool>{true});
        QCOMPARE(rec.progress(), progress);
        {
            std::lock_guard<std::mutex> lock(stageLock);
            QCOMPARE(seen, stages_seen);
        }
        QCOMPARE(int(last), stages_seen.last());
    }

private:
    std::unique_ptr<Package> m_pkg;
};

QTEST_GUILESS_MAIN(TestWireReplay)
#include "test_wire_replay.moc"
