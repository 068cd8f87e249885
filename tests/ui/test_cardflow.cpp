// The card's decisions without windows.
#include <QtTest>

#include "cardflow/cardflow.h"

using namespace cardflow;

// Drives cardflow's decision functions with hand-built configurations and checks the page or value
// each one returns.
class TestCardFlow : public QObject
{
    Q_OBJECT
private slots:
    void versionPage_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("mcu");
        QTest::addColumn<QString>("avd");
        QTest::addColumn<QString>("stdMcu");
        QTest::addColumn<QString>("stdAvd");
        QTest::addColumn<int>("page");
        // Page 0 is expected when the versions match or no standard version is recorded, and 1
        // when an upgrade is offered. The rows show that an older standard version also counts and
        // that comparison is case sensitive.
        QTest::newRow("equal") << "/dev/ttyUSB0" << "V1" << "A1" << "V1" << "A1" << 0;
        QTest::newRow("newer MCU") << "/dev/ttyUSB0" << "V1" << "A1" << "V2" << "A1" << 1;
        QTest::newRow("older package offers too") << "/dev/ttyUSB0" << "V2" << "A1" << "V1" << "A1" << 1;
        QTest::newRow("AVD differs") << "/dev/ttyUSB0" << "V1" << "A1" << "V1" << "A2" << 1;
        QTest::newRow("case counts") << "/dev/ttyUSB0" << "v1" << "A1" << "V1" << "A1" << 1;
        // Only the exact port name "HID" gets the HID rule, where the AVD version is ignored;
        // lower-case "hid" follows the serial rule, so the AVD difference counts.
        QTest::newRow("HID: AVD alone does not count") << "HID" << "V1" << "A1" << "V1" << "A2" << 0;
        QTest::newRow("HID: MCU differs") << "HID" << "V1" << "" << "V3" << "" << 1;
        QTest::newRow("no record for the hardware") << "/dev/ttyUSB0" << "V1" << "A1" << "" << "" << 0;
        QTest::newRow("lower-case hid is serial") << "hid" << "V1" << "A1" << "V1" << "A2" << 1;
    }
    void versionPage()
    {
        QFETCH(QString, port);
        _st_DevCardDialog_Cfg cfg;
        cfg.ComName = port;
        QFETCH(QString, mcu);
        QFETCH(QString, avd);
        QFETCH(QString, stdMcu);
        QFETCH(QString, stdAvd);
        QFETCH(int, page);
        cfg.McuVer = mcu;
        cfg.AvdVer = avd;
        cfg.StdMcuVer = stdMcu;
        cfg.StdAvdVer = stdAvd;
        QCOMPARE(int(version_page(cfg)), page);
    }

    void decisions()
    {
        bool decide = false;
        // With the first flag true there is no page and decide stays false. With it false, a ready
        // download sets decide, a failure gives the network-failure page and no package gives the
        // latest-version page.
        QCOMPARE(page_after_result(DownloadReady, true, &decide), PAGE_NONE);
        QVERIFY(!decide);
        QCOMPARE(page_after_result(DownloadFailed, true, &decide), PAGE_NONE);
        QCOMPARE(page_after_result(DownloadReady, false, &decide), PAGE_NONE);
        QVERIFY(decide);
        QCOMPARE(page_after_result(DownloadFailed, false, &decide), PAGE_NET_FAIL);
        QCOMPARE(page_after_result(DownloadNoPackage, false, &decide), PAGE_LATEST_VERSION);
        // An unknown result gives no page and leaves decide false.
        QCOMPARE(page_after_result(7, false, &decide), PAGE_NONE);
        QVERIFY(!decide);

        // The first flag true gives no page with decide set. With both flags false,
        // DownloadNoPackage gives the latest-version page, while Ready and Failed give the
        // network-failure page.
        QCOMPARE(page_after_timer(true, true, -1, &decide), PAGE_NONE);
        QVERIFY(decide);
        QCOMPARE(page_after_timer(false, true, -1, &decide), PAGE_NONE);
        QVERIFY(!decide);
        QCOMPARE(page_after_timer(false, false, DownloadNoPackage, &decide), PAGE_LATEST_VERSION);
        QCOMPARE(page_after_timer(false, false, DownloadReady, &decide), PAGE_NET_FAIL);
        QCOMPARE(page_after_timer(false, false, DownloadFailed, &decide), PAGE_NET_FAIL);
    }

    void kindsAndLanguages()
    {
        // Kind 1 applies to HID with 1 and kind 2 to a serial port with 1; a serial port with 0 or
        // 3 gives 0. next_language cycles 0→1→2→0 and returns -1 and 7 unchanged.
        QCOMPARE(package_kind("HID", 1), 1);
        QCOMPARE(package_kind("/dev/ttyUSB0", 1), 2);
        QCOMPARE(package_kind("/dev/ttyUSB0", 0), 0);
        QCOMPARE(package_kind("/dev/ttyUSB0", 3), 0);
        QCOMPARE(next_language(0), 1);
        QCOMPARE(next_language(1), 2);
        QCOMPARE(next_language(2), 0);
        QCOMPARE(next_language(7), 7);
        QCOMPARE(next_language(-1), -1);
    }

    void runRecords()
    {
        _st_DevCardDialog_Cfg cfg;
        cfg.BsPu = 1;
        cfg.McuVer = "M";
        cfg.AvdVer = "A";
        cfg.HdVer = "H";
        cfg.StdMcuVer = "SM";
        cfg.StdAvdVer = "SA";
        cfg.StdBsMcuVer = "BM";
        cfg.StdBsAvdVer = "BA";
        cfg.StdPuMcuVer = "PM";
        cfg.StdPuAvdVer = "PA";
        _st_dev_ver_info plain = run_version_record(cfg, false, false);
        QCOMPARE(plain.BsPu, 1);
        QCOMPARE(plain.McuVer + plain.AvdVer + plain.HdVer + plain.StdMcuVer + plain.StdAvdVer, QString("MAHSMSA"));
        _st_dev_ver_info master = run_version_record(cfg, true, true);
        QCOMPARE(master.BsPu, 0);
        QCOMPARE(master.McuVer, QString("V0.0.0.0"));
        QCOMPARE(master.AvdVer, QString("V0.0.0.0"));
        QCOMPARE(master.StdMcuVer + master.StdAvdVer, QString("BMBA"));
        _st_dev_ver_info slave = run_version_record(cfg, false, true);
        QCOMPARE(slave.BsPu, 1);
        QCOMPARE(slave.StdMcuVer + slave.StdAvdVer, QString("PMPA"));

        _st_DevCardDialog_Cfg after = cfg;
        // With the first flag true the role becomes 0 and the Bs standard versions become the
        // unit's versions. With it false the role stays and the plain standard versions are
        // copied.
        apply_successful_run(after, true, false);
        QCOMPARE(after.BsPu, 0);
        QCOMPARE(after.McuVer + after.AvdVer, QString("BMBA"));
        after = cfg;
        apply_successful_run(after, false, false);
        QCOMPARE(after.BsPu, 1);
        QCOMPARE(after.McuVer + after.AvdVer, QString("SMSA"));
    }

    void hidRoleReport()
    {
        // Role 1 gives one report, and roles 0 and 2 give the same other report. The answer check
        // needs at least 6 bytes and rejects an answer that differs in its fourth byte.
        QCOMPARE(hid_role_report(1).toHex(' '), QByteArray("01 bb dd 55 01 00 00 32"));
        QCOMPARE(hid_role_report(0).toHex(' '), QByteArray("01 bb dd 55 01 00 01 33"));
        QCOMPARE(hid_role_report(2).toHex(' '), QByteArray("01 bb dd 55 01 00 01 33"));
        const unsigned char ok[] = {0x02, 0xAA, 0xDD, 0x55, 0x01, 0x00};
        const unsigned char other[] = {0x02, 0xAA, 0xDD, 0xB1, 0x01, 0x00};
        QVERIFY(hid_role_answer_ok(ok, 6));
        QVERIFY(!hid_role_answer_ok(other, 6));
        QVERIFY(!hid_role_answer_ok(ok, 3));
    }

    void serialNumberText()
    {
        // Each byte is written in hex without padding, as a signed value, so 0x80 gives -80 and
        // 0xff gives -1.
        QCOMPARE(sn_text("00000000000", 11), QString("3030303030303030303030"));
        const char raw[] = {'\x01', '\x7f', '\x80', '\xff'};
        QCOMPARE(sn_text(raw, 4), QString("17f-80-1"));
    }
};

QTEST_GUILESS_MAIN(TestCardFlow)
#include "test_cardflow.moc"
