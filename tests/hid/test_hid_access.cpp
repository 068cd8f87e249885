// HID report framing, the hidapi wrapper and the function-pointer table,
// against the simulated device.
#include "hid/cv_util_hid.h"
#include "hid/hid_report.h"
#include "hid_sim.h"
#include "hid/hidapi_table.h"
#include "support/logcapture.h"
#include "transport/hup.h"

#include <QtTest>
#include <memory>

namespace {

// Captures the log lines of one operation.
using testsupport::LogCapture;

// Packs one request report for cmd and payload with hid_report_pack into a kHidReportSize buffer
// and returns only the n bytes it reports. A negative result becomes an empty array, so a byte
// comparison fails instead of reading an unfilled buffer. A fresh Hup is made on each call, so
// nothing carries over between packs. An empty payload gives 7 bytes and a one-byte payload gives
// 8.
QByteArray pack(uint8_t cmd, const QByteArray &payload = QByteArray())
{
    auto hup = std::make_unique<Hup>(true);
    uint8_t out[kHidReportSize];
    const int n = hid_report_pack(*hup, cmd, reinterpret_cast<const uint8_t *>(payload.constData()),
                                  static_cast<uint16_t>(payload.size()), out, sizeof(out));
    return n < 0 ? QByteArray() : QByteArray(reinterpret_cast<char *>(out), n);
}

} // namespace

class TestHidAccess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The environment variable installs the simulator on first use and
        // configures it from its value.
        qputenv(kHidSimEnv, "boot,delay=40");
        // cv_hid_backend() is called here for the first time, while the variable is set, so it
        // must return the simulator's table and the mode parsed from "boot,delay=40".
        QCOMPARE(cv_hid_backend(), hid_sim_api());
        QCOMPARE(hid_sim_mode(), HidSimMode::Boot);
        // Unset so that later tests configure the simulator only through explicit hid_sim_* calls.
        qunsetenv(kHidSimEnv);
    }

    // QtTest runs init before every test function, so mode, faults, the log of writes and the open
    // handles never leak from one test into the next.
    void init() { hid_sim_reset(); }

    // Each row pairs a configuration string with the mode and faults it must produce, where -1
    // means the fault is not set. The rows show that "1" selects App with no faults, that keywords
    // are case-insensitive, that spaces after commas are allowed, that numbers may be hex, and
    // that an unparsable number leaves its fault unset.
    void environment_configuration_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("noAnswer");
        QTest::addColumn<int>("errorCmd");
        QTest::addColumn<bool>("badCrc");
        QTest::addColumn<bool>("neverBoot");
        QTest::newRow("plain") << "1" << int(HidSimMode::App) << -1 << -1 << false << false;
        QTest::newRow("all faults") << "absent, noanswer=0x83,status=0x93,badcrc,noboot,delay=5"
                                    << int(HidSimMode::Absent) << 0x83 << 0x93 << true << true;
        QTest::newRow("boot loader") << "BOOT" << int(HidSimMode::Boot) << -1 << -1 << false << false;
        QTest::newRow("bad number ignored") << "noanswer=zz" << int(HidSimMode::App) << -1 << -1 << false << false;
    }

    void environment_configuration()
    {
        QFETCH(QString, value);
        QFETCH(int, mode);
        QFETCH(int, noAnswer);
        QFETCH(int, errorCmd);
        QFETCH(bool, badCrc);
        QFETCH(bool, neverBoot);
        // The delay option in the strings is parsed but not checked here.
        hid_sim_configure(value);
        QCOMPARE(int(hid_sim_mode()), mode);
        const HidSimFaults f = hid_sim_faults();
        QCOMPARE(f.no_answer_cmd, noAnswer);
        QCOMPARE(f.error_status_cmd, errorCmd);
        QCOMPARE(f.bad_crc, badCrc);
        QCOMPARE(f.never_boot, neverBoot);
    }

    // Each row gives the exact bytes expected. The two role rows differ only in the payload byte
    // and in the final byte.
    void report_bytes_data()
    {
        QTest::addColumn<int>("cmd");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("report");
        QTest::newRow("identify") << int(HID_CMD_IDENTIFY) << QByteArray() << QByteArray::fromHex("01BBDDB10000D7");
        QTest::newRow("enter boot") << int(HID_CMD_ENTER_BOOT) << QByteArray() << QByteArray::fromHex("01BBDD0900006F");
        QTest::newRow("role 0") << int(HID_CMD_SET_ROLE) << QByteArray(1, '\0') << QByteArray::fromHex("01BBDD5501000032");
        QTest::newRow("role 1") << int(HID_CMD_SET_ROLE) << QByteArray(1, '\1') << QByteArray::fromHex("01BBDD5501000133");
    }

    void report_bytes()
    {
        QFETCH(int, cmd);
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, report);
        QCOMPARE(pack(static_cast<uint8_t>(cmd), payload), report);
    }

    // The identity set here is what the simulator answers an identify request with.
    void identify_round_trip()
    {
        HidSimIdentity id;
        id.mcu_ver = "v2.0.1.7";
        id.hd_ver = "H210";
        id.sn = "A1B2C3D4E5F";
        id.role = 0;
        hid_sim_set_identity(id);

        cv_util_hid hid;
        // init must come before open; state_checks shows open failing on an uninitialised object.
        QCOMPARE(hid.cv_hid_init(), 0);
        QCOMPARE(hid.cv_hid_open(), 0);
        const QByteArray req = pack(HID_CMD_IDENTIFY);
        // write returns the number of bytes sent, and the simulator records the report exactly as
        // written.
        QCOMPARE(hid.cv_hid_write(reinterpret_cast<const unsigned char *>(req.constData()), req.size()), 7);
        QCOMPARE(hid_sim_writes(), QList<QByteArray>{QByteArray::fromHex("01BBDDB10000D7")});

        uint8_t rx[kHidReportSize];
        // The buffer is primed before reading, so stale bytes can't pass as an answer.
        hid_report_prime(rx, sizeof(rx));
        const int n = hid.cv_hid_read_timeout(rx, sizeof(rx), 5000);
        // A successful read always fills a whole kHidReportSize report.
        QCOMPARE(n, kHidReportSize);
        QVERIFY(hid_report_is_answer(rx, n, HID_CMD_IDENTIFY));
        // Version strings are read up to their terminating NUL. The serial below is read at the
        // fixed length kHidSnSize, so it must fill that field exactly.
        QCOMPARE(QByteArray(reinterpret_cast<char *>(rx) + HID_OFF_MCU_VER), QByteArray("v2.0.1.7"));
        QCOMPARE(QByteArray(reinterpret_cast<char *>(rx) + HID_OFF_HD_VER), QByteArray("H210"));
        QCOMPARE(QByteArray(reinterpret_cast<char *>(rx) + HID_OFF_SN, kHidSnSize), QByteArray("A1B2C3D4E5F"));
        QCOMPARE(int(rx[HID_OFF_ROLE]), 0);
        QCOMPARE(hid.cv_hid_close(), 0);
    }

    void role_command_answer()
    {
        cv_util_hid hid;
        QCOMPARE(hid.cv_hid_init(), 0);
        QCOMPARE(hid.cv_hid_open(), 0);
        const QByteArray req = pack(HID_CMD_SET_ROLE, QByteArray(1, '\0'));
        // 8 bytes: the 7-byte frame plus the one payload byte.
        QCOMPARE(hid.cv_hid_write(reinterpret_cast<const unsigned char *>(req.constData()), req.size()), 8);
        uint8_t rx[kHidReportSize];
        hid_report_prime(rx, sizeof(rx));
        const int n = hid.cv_hid_read_timeout(rx, sizeof(rx), 5000);
        QVERIFY(hid_report_is_answer(rx, n, HID_CMD_SET_ROLE));
        // An answer matches only the command it answers.
        QVERIFY(!hid_report_is_answer(rx, n, HID_CMD_IDENTIFY));
    }

    // Rows: an answer to another command, a report with the same header bytes as the packed
    // requests, an all-zero report, and one too short to hold a header.
    void foreign_report_is_not_an_answer_data()
    {
        QTest::addColumn<QByteArray>("report");
        QTest::newRow("other command") << QByteArray::fromHex("02AADD5501000032");
        QTest::newRow("pc header") << QByteArray::fromHex("02BBDDB1000000");
        QTest::newRow("zeroed") << QByteArray::fromHex("02000000000000");
        QTest::newRow("too short") << QByteArray::fromHex("02AADD");
    }

    void foreign_report_is_not_an_answer()
    {
        QFETCH(QByteArray, report);
        QVERIFY(!hid_report_is_answer(reinterpret_cast<const uint8_t *>(report.constData()), report.size(),
                                      HID_CMD_IDENTIFY));
    }

    // Nothing was written, so the simulator has nothing to answer. The timed read returns 0 after
    // 20 ms, which differs from the -1 that means failure.
    void read_times_out_on_silent_device()
    {
        cv_util_hid hid;
        QCOMPARE(hid.cv_hid_init(), 0);
        QCOMPARE(hid.cv_hid_open(), 0);
        uint8_t rx[kHidReportSize];
        QCOMPARE(hid.cv_hid_read_timeout(rx, sizeof(rx), 20), 0);
    }

    // Each block captures the log lines of just the calls inside it. Calls before init return -1
    // and log once each. A second init still returns 0 but logs. Closing or deinitialising twice
    // returns 0 both times, and only the repeat logs.
    void state_checks()
    {
        cv_util_hid hid;
        {
            LogCapture log;
            QCOMPARE(hid.cv_hid_open(), -1);
            QCOMPARE(log.lines(), QStringList{"cv hid not init!"});
        }
        // The contents don't matter, because every call using buf fails on state first.
        uint8_t buf[8] = {1};
        {
            LogCapture log;
            QCOMPARE(hid.cv_hid_write(buf, 1), -1);
            QCOMPARE(hid.cv_hid_read(buf, 8), -1);
            QCOMPARE(hid.cv_hid_probe(kHidAppVendorId, kHidAppProductId), -1);
            QCOMPARE(log.lines(), QStringList({"cv hid not init!", "cv hid not init!", "cv hid not init!"}));
        }
        QCOMPARE(hid.cv_hid_init(), 0);
        {
            LogCapture log;
            QCOMPARE(hid.cv_hid_init(), 0);
            QCOMPARE(hid.cv_hid_write(buf, 1), -1);
            QCOMPARE(log.lines(), QStringList({"hid already inited", "cv hid not open"}));
        }
        QCOMPARE(hid.cv_hid_open(), 0);
        QCOMPARE(hid_sim_open_handles(), 1);
        {
            LogCapture log;
            QCOMPARE(hid.cv_hid_close(), 0);
            QCOMPARE(hid.cv_hid_close(), 0);
            QCOMPARE(log.lines(), QStringList{"already close"});
        }
        QCOMPARE(hid_sim_open_handles(), 0);
        QCOMPARE(hid.cv_hid_deinit(), 0);
        LogCapture log;
        QCOMPARE(hid.cv_hid_deinit(), 0);
        QCOMPARE(log.lines(), QStringList{"hid already deinited"});
    }

    // 0 means the IDs were found for that simulator mode, and -1 means they were not.
    void probe_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("app");
        QTest::addColumn<int>("boot");
        QTest::newRow("application") << int(HidSimMode::App) << 0 << -1;
        QTest::newRow("boot loader") << int(HidSimMode::Boot) << -1 << 0;
        QTest::newRow("unplugged") << int(HidSimMode::Absent) << -1 << -1;
    }

    void probe()
    {
        QFETCH(int, mode);
        QFETCH(int, app);
        QFETCH(int, boot);
        hid_sim_set_mode(static_cast<HidSimMode>(mode));
        cv_util_hid hid;
        // probe needs only init, not open.
        QCOMPARE(hid.cv_hid_init(), 0);
        QCOMPARE(hid.cv_hid_probe(kHidAppVendorId, kHidAppProductId), app);
        QCOMPARE(hid.cv_hid_probe(kHidBootVendorId, kHidBootProductId), boot);
        // IDs the simulator doesn't know always give -1.
        QCOMPARE(hid.cv_hid_probe(0x1234, 0x5678), -1);
    }

    // Destroying the object releases an open handle without an explicit close or deinit.
    void destructor_releases_handle()
    {
        {
            cv_util_hid hid;
            QCOMPARE(hid.cv_hid_init(), 0);
            QCOMPARE(hid.cv_hid_open(), 0);
            QCOMPARE(hid_sim_open_handles(), 1);
        }
        QCOMPARE(hid_sim_open_handles(), 0);
    }

    void unplug_fails_read_and_write()
    {
        cv_util_hid hid;
        QCOMPARE(hid.cv_hid_init(), 0);
        QCOMPARE(hid.cv_hid_open(), 0);
        // Unplugging after open makes both read and write return -1, rather than a timeout of 0.
        hid_sim_set_mode(HidSimMode::Absent);
        uint8_t rx[kHidReportSize];
        QCOMPARE(hid.cv_hid_read(rx, sizeof(rx)), -1);
        QCOMPARE(hid.cv_hid_write(rx, 7), -1);
    }

    void enter_boot_reenumerates()
    {
        // The 30 ms delay makes re-enumeration take time, which the polling below has to wait out.
        hid_sim_set_delay_ms(30);
        cv_util_hid hid;
        QCOMPARE(hid.cv_hid_init(), 0);
        QCOMPARE(hid.cv_hid_open(), 0);
        const QByteArray req = pack(HID_CMD_ENTER_BOOT);
        QCOMPARE(hid.cv_hid_write(reinterpret_cast<const unsigned char *>(req.constData()), req.size()), 7);
        // Right after the enter-boot report, the application IDs are already gone.
        QCOMPARE(hid.cv_hid_probe(kHidAppVendorId, kHidAppProductId), -1);
        // QTRY polls until the boot loader's IDs appear, for up to 10 s.
        QTRY_COMPARE_WITH_TIMEOUT(hid.cv_hid_probe(kHidBootVendorId, kHidBootProductId), 0, 10000);
        // Exactly one entry into the boot loader, not one per probe.
        QCOMPARE(hid_sim_boot_entries(), 1);
    }
};

// Runs without a GUI application object.
QTEST_GUILESS_MAIN(TestHidAccess)
#include "test_hid_access.moc"
