/*
 * Tests the Uart class against pseudo-terminal units from the fixture, plus the port-listing
 * helpers it relies on. Each Uart test builds its own PtyUnit, LogCapture and Uart, then calls
 * uart_init before uart_open. The tests cover refused calls and their log text, writes reaching
 * the unit, baud changes, and hex dumps gated by the wire logging category. They also cover polled
 * uart_read against delivery through uart_signal_ready_read, and the close-and-report path on a
 * lost device. The last tests check the platform filter, the listing cache and extra ports taken
 * from the environment.
 */
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "pty_fixture.h"
#include "transport/portlist.h"
#include "transport/uart.h"

namespace {
// The configuration every Uart test uses; its 115200 is the speed that
// writeReachesUnitAndBaudIsSet reads back from the unit right after open.
UartCfgStruct standard_cfg()
{
    return UartCfgStruct{115200, 8, 0, 1, 0, 3};
}
// Passed as the first argument of every uart_open call in this file.
constexpr int kReadWrite = 3;
// Upper bound for each QTRY wait on pseudo-terminal traffic; a passing wait ends as soon as its
// condition holds.
constexpr int kHangGuardMs = 10000;

// Collects what an event-driven port delivers, chunk by chunk.
class ChunkSink : public QObject
{
    Q_OBJECT
public:
    // Every chunk appended in arrival order, so a message split over several signals still
    // compares whole.
    QByteArray all;
    int chunks = 0;
public slots:
    // The SIGNAL/SLOT string connects below match this signature at run time, so it must stay
    // QByteArray& to match uart_signal_ready_read.
    void on_chunk(QByteArray &data)
    {
        all += data;
        ++chunks;
    }
};
} // namespace

class TestUart : public QObject
{
    Q_OBJECT
private slots:
    // Open without init must fail, log the port name and leave the port closed.
    void openBeforeInit()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        LogCapture log;
        Uart uart(unit.path());
        QCOMPARE(uart.uart_open(kReadWrite, false), -1);
        QVERIFY(log.contains(QStringLiteral("Uart Not init! port:%1").arg(unit.path())));
        QVERIFY(!uart.uart_isopen());
    }

    // The device path is never opened here, so it need not exist. Init refuses null and a second
    // init, while uart_set_cfg_info refuses only null.
    void initTwiceAndBadConfig()
    {
        LogCapture log;
        Uart uart(QStringLiteral("/dev/null-port"));
        QCOMPARE(uart.uart_init(nullptr), -1);
        QVERIFY(log.contains(QStringLiteral("uart init failed!  bad parm!!")));
        UartCfgStruct cfg = standard_cfg();
        QCOMPARE(uart.uart_init(&cfg), 0);
        QCOMPARE(uart.uart_init(&cfg), -1);
        QVERIFY(log.contains(QStringLiteral("uart init failed!  already inited!!")));
        QCOMPARE(uart.uart_set_cfg_info(nullptr), -1);
        QCOMPARE(uart.uart_set_cfg_info(&cfg), 0);
    }

    // A device in a missing directory makes open fail; the failure line names the port exactly as
    // it was passed in.
    void openFailsOnMissingDevice()
    {
        LogCapture log;
        const QString name = QStringLiteral("/nonexistent/ttyUSB99");
        Uart uart(name);
        UartCfgStruct cfg = standard_cfg();
        QCOMPARE(uart.uart_init(&cfg), 0);
        QCOMPARE(uart.uart_open(kReadWrite, false), -1);
        QVERIFY(log.contains(QStringLiteral("Uart Open failed! port:%1").arg(name)));
        QVERIFY(!uart.uart_isopen());
    }

    // Length zero, a negative length and a null buffer with a positive length; each must be
    // refused by both write and read.
    void badWritesAndReads_data()
    {
        QTest::addColumn<bool>("nullBuffer");
        QTest::addColumn<int>("len");
        QTest::newRow("zero bytes") << false << 0;
        QTest::newRow("negative") << false << -4;
        QTest::newRow("null buffer") << true << 4;
    }
    void badWritesAndReads()
    {
        QFETCH(bool, nullBuffer);
        QFETCH(int, len);
        PtyUnit unit;
        QVERIFY(unit.ok());
        LogCapture log;
        Uart uart(unit.path());
        UartCfgStruct cfg = standard_cfg();
        QCOMPARE(uart.uart_init(&cfg), 0);
        QCOMPARE(uart.uart_open(kReadWrite, false), 0);
        char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        char *p = nullBuffer ? nullptr : buf;
        QCOMPARE(uart.uart_write(p, len), -1);
        QCOMPARE(uart.uart_read(p, len), -1);
        // The refused read logs the same "uart_write Bad parm!" text as the refused write, hence a
        // count of 2 for one write and one read.
        QCOMPARE(log.count(QStringLiteral("uart_write Bad parm! port:%1").arg(unit.path())), 2);
        // A good write afterwards is the only thing on the wire.
        char marker = 0x5A;
        QCOMPARE(uart.uart_write(&marker, 1), 1);
        QByteArray got;
        // Each retry appends whatever the unit has received since the last try, so bytes split
        // across reads are still collected.
        QTRY_VERIFY_WITH_TIMEOUT((got += unit.drain()).size() >= 1, kHangGuardMs);
        // Exactly one 0x5A byte shows that the refused calls put nothing on the wire.
        QCOMPARE(got, QByteArray(1, char(0x5A)));
    }

    void closeTwice()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        LogCapture log;
        Uart uart(unit.path());
        UartCfgStruct cfg = standard_cfg();
        QCOMPARE(uart.uart_init(&cfg), 0);
        // Closing before any open is refused with -1.
        QCOMPARE(uart.uart_close(), -1);
        QCOMPARE(uart.uart_open(kReadWrite, false), 0);
        QCOMPARE(uart.uart_open(kReadWrite, false), -1);
        QVERIFY(log.contains(QStringLiteral("Uart already open! port:%1").arg(unit.path())));
        QCOMPARE(uart.uart_close(), 0);
        QCOMPARE(uart.uart_close(), -1);
        QVERIFY(log.contains(QStringLiteral("Uart not open! port:%1").arg(unit.path())));
        // Reopening needs no second init.
        QCOMPARE(uart.uart_open(kReadWrite, false), 0);
        QVERIFY(uart.uart_isopen());
    }

    // The unit sees the configured speed on open, without any explicit set call.
    void writeReachesUnitAndBaudIsSet()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        Uart uart(unit.path());
        UartCfgStruct cfg = standard_cfg();
        QCOMPARE(uart.uart_init(&cfg), 0);
        QCOMPARE(uart.uart_open(kReadWrite, false), 0);
        QCOMPARE(unit.baud(), speed_t(B115200));

        QByteArray out = QByteArray::fromHex("BBDDB10000D7");
        QCOMPARE(uart.uart_write(out.data(), out.size()), out.size());
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT((got += unit.drain()).size() >= out.size(), kHangGuardMs);
        QCOMPARE(got, out);

        // Changing the speed on an open port succeeds both ways, 115200 to 19200 and back.
        QVERIFY(uart.uart_set_baudrate(19200));
        QCOMPARE(unit.baud(), speed_t(B19200));
        QVERIFY(uart.uart_set_baudrate(115200));
        QCOMPARE(unit.baud(), speed_t(B115200));
    }

    // At the default log level the dumps stay out of the log even where
    // the engine switches them on: nothing is written per frame or chunk.
    void dumpsNeedTheWireLevel()
    {
        // Empty filter rules restore the default, so the wire debug category is off even if
        // another test enabled it.
        QLoggingCategory::setFilterRules(QString());
        PtyUnit unit;
        QVERIFY(unit.ok());
        LogCapture log;
        Uart uart(unit.path());
        UartCfgStruct cfg = standard_cfg();
        QCOMPARE(uart.uart_init(&cfg), 0);
        QCOMPARE(uart.uart_open(kReadWrite, false), 0);
        // Both dump flags on, yet the test expects no dump lines because the category stays off.
        uart.uart_set_debug_msg(true, true);
        QByteArray out = QByteArray::fromHex("0AFF00");
        QCOMPARE(uart.uart_write(out.data(), out.size()), 3);
        char none[4];
        // Nothing has been sent yet, so a polled read returns 0 rather than -1.
        QCOMPARE(uart.uart_read(none, sizeof(none)), 0);
        QVERIFY(unit.send(QByteArray::fromHex("0AFF00")));
        QByteArray got;
        char buf[8];
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const int n = uart.uart_read(buf, sizeof(buf));
                if (n > 0)
                    got.append(buf, n);
                return got.size() >= 3;
            }(),
            kHangGuardMs);
        // Matches the read and write dump headers, the "End Printf" trailer, and bare hex lines
        // such as "a ff 0 ".
        const QStringList dumped = log.lines().filter(QRegularExpression("Ready Read|Write Success|End Printf|^[0-9a-f ]+$"));
        QVERIFY2(dumped.isEmpty(), qPrintable(dumped.join('\n')));
    }

    void polledReadWithDump()
    {
        // Enables the wire category. No uart_set_debug_msg call comes before the read below, yet
        // its dump is expected.
        QLoggingCategory::setFilterRules(QStringLiteral("brevant.wire.debug=true"));
        PtyUnit unit;
        QVERIFY(unit.ok());
        LogCapture log;
        Uart uart(unit.path());
        UartCfgStruct cfg = standard_cfg();
        QCOMPARE(uart.uart_init(&cfg), 0);
        QCOMPARE(uart.uart_open(kReadWrite, false), 0);
        char none[4];
        QCOMPARE(uart.uart_read(none, sizeof(none)), 0);

        QVERIFY(unit.send(QByteArray::fromHex("0AFF00")));
        QByteArray got;
        // A two-byte buffer makes the three sent bytes arrive over at least two calls, for example
        // 2 then 1.
        char buf[2];
        // At most len bytes per call.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const int n = uart.uart_read(buf, sizeof(buf));
                if (n > 0)
                    got.append(buf, n);
                return got.size() >= 3;
            }(),
            kHangGuardMs);
        QCOMPARE(got, QByteArray::fromHex("0AFF00"));
        QVERIFY(log.contains(QStringLiteral("Uart %1 Ready Read: size = ").arg(unit.path())));
        QVERIFY(log.contains(QStringLiteral("End Printf")));

        // With the dumps off nothing is logged for traffic.
        uart.uart_set_debug_msg(false, false);
        // Clears the earlier read dump, so only the write made after switching the dumps off is
        // checked.
        log.clear();
        char one = 1;
        QCOMPARE(uart.uart_write(&one, 1), 1);
        QVERIFY(!log.contains(QStringLiteral("Write Success")));
    }

    void writeDumpLine()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("brevant.wire.debug=true"));
        PtyUnit unit;
        QVERIFY(unit.ok());
        LogCapture log;
        Uart uart(unit.path());
        UartCfgStruct cfg = standard_cfg();
        QCOMPARE(uart.uart_init(&cfg), 0);
        QCOMPARE(uart.uart_open(kReadWrite, false), 0);
        QByteArray out = QByteArray::fromHex("0AFF00");
        QCOMPARE(uart.uart_write(out.data(), out.size()), 3);
        const QStringList lines = log.lines();
        // The header line gives the byte count; the next line holds the bytes and the third closes
        // the dump.
        const int at = lines.indexOf(QStringLiteral("Uart %1 Write Success: size = 3").arg(unit.path()));
        QVERIFY(at >= 0);
        QVERIFY(at + 2 < lines.size());
        // Each byte is printed as lowercase hex without leading zeros, followed by a space: 0x0A
        // gives "a", 0xFF gives "ff" and 0x00 gives "0".
        QCOMPARE(lines.at(at + 1), QStringLiteral("a ff 0 "));
        QCOMPARE(lines.at(at + 2), QStringLiteral("End Printf"));
    }

    void inputBeforeOpenIsDiscarded()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        QVERIFY(unit.send(QByteArray("stale bytes")));
        // 11 is the length of "stale bytes", so all of it is waiting before the port is opened.
        QTRY_VERIFY_WITH_TIMEOUT(unit.pendingToProgram() == 11, kHangGuardMs);
        Uart uart(unit.path());
        ChunkSink sink;
        // Connected before open so that no chunk delivered by the event-driven open is missed.
        connect(&uart, SIGNAL(uart_signal_ready_read(QByteArray&)), &sink, SLOT(on_chunk(QByteArray&)));
        UartCfgStruct cfg = standard_cfg();
        QCOMPARE(uart.uart_init(&cfg), 0);
        // true selects delivery through uart_signal_ready_read; opening this way empties input
        // that was already pending.
        QCOMPARE(uart.uart_open(kReadWrite, true), 0);
        QCOMPARE(unit.pendingToProgram(), 0);
        QVERIFY(unit.send(QByteArray("fresh")));
        QTRY_VERIFY_WITH_TIMEOUT(sink.all.size() >= 5, kHangGuardMs);
        // Only the bytes sent after open reach the sink.
        QCOMPARE(sink.all, QByteArray("fresh"));
    }

    void closeStopsDelivery()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        Uart uart(unit.path());
        ChunkSink sink;
        connect(&uart, SIGNAL(uart_signal_ready_read(QByteArray&)), &sink, SLOT(on_chunk(QByteArray&)));
        UartCfgStruct cfg = standard_cfg();
        QCOMPARE(uart.uart_init(&cfg), 0);
        QCOMPARE(uart.uart_open(kReadWrite, true), 0);
        QVERIFY(unit.send(QByteArray("one")));
        QTRY_VERIFY_WITH_TIMEOUT(sink.all == "one", kHangGuardMs);
        QCOMPARE(uart.uart_close(), 0);
        // Reopened polled: bytes are there for uart_read, no chunk is pushed.
        QCOMPARE(uart.uart_open(kReadWrite, false), 0);
        QVERIFY(unit.send(QByteArray("two")));
        QByteArray got;
        char buf[8];
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const int n = uart.uart_read(buf, sizeof(buf));
                if (n > 0)
                    got.append(buf, n);
                return got.size() >= 3;
            }(),
            kHangGuardMs);
        QCOMPARE(got, QByteArray("two"));
        // The signal connection still exists, but the polled reopen pushes no chunk, so the sink
        // keeps only "one".
        QCOMPARE(sink.all, QByteArray("one"));
    }

    void unplugClosesAndReports()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        LogCapture log;
        Uart uart(unit.path());
        QSignalSpy errors(&uart, SIGNAL(uart_signal_on_err()));
        UartCfgStruct cfg = standard_cfg();
        QCOMPARE(uart.uart_init(&cfg), 0);
        QCOMPARE(uart.uart_open(kReadWrite, true), 0);
        // Closing the master side makes the open port fail as if the device were unplugged.
        unit.closeMaster();
        QTRY_VERIFY_WITH_TIMEOUT(errors.count() >= 1, kHangGuardMs);
        QVERIFY(!uart.uart_isopen());
        // The disconnect line carries the port path followed by a separator and further text.
        QVERIFY(log.contains(QString::fromUtf8("串口断开连接或其它错误:%1 : ").arg(unit.path())));
        // Let any further notifications of the same loss arrive: still one report.
        QTest::qWait(200);
        // Later notifications of the same loss must not raise a second report, since the port is
        // already closed.
        QCOMPARE(errors.count(), 1);
        char byte = 1;
        // Writing after the self-close is refused.
        QCOMPARE(uart.uart_write(&byte, 1), -1);
    }

    void errorSlotDirectly_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("closes");
        // NoError leaves the port open and emits nothing; each real error closes the port and
        // emits once.
        QTest::newRow("no error") << int(QSerialPort::NoError) << false;
        QTest::newRow("resource") << int(QSerialPort::ResourceError) << true;
        QTest::newRow("unknown") << int(QSerialPort::UnknownError) << true;
    }
    void errorSlotDirectly()
    {
        QFETCH(int, code);
        QFETCH(bool, closes);
        PtyUnit unit;
        QVERIFY(unit.ok());
        Uart uart(unit.path());
        QSignalSpy errors(&uart, SIGNAL(uart_signal_on_err()));
        UartCfgStruct cfg = standard_cfg();
        QCOMPARE(uart.uart_init(&cfg), 0);
        QCOMPARE(uart.uart_open(kReadWrite, false), 0);
        // Calls the slot directly, so no real port error takes part.
        uart.uart_slot_on_err(static_cast<QSerialPort::SerialPortError>(code));
        QCOMPARE(uart.uart_isopen(), !closes);
        QCOMPARE(errors.count(), closes ? 1 : 0);
    }

    void portFilter_data()
    {
        QTest::addColumn<int>("platform");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("windows") << int(PortPlatformWindows)
                                 << QStringList{"cu.usbserial-1", "tty.usbserial-1", "COM3"};
        QTest::newRow("mac") << int(PortPlatformMac) << QStringList{"cu.usbserial-1"};
        QTest::newRow("linux") << int(PortPlatformLinux)
                               << QStringList{"cu.usbserial-1", "tty.usbserial-1", "COM3"};
    }
    void portFilter()
    {
        QFETCH(int, platform);
        QFETCH(QStringList, expected);
        // The result keeps this order; each row expects a subset of it.
        const QList<st_port_entry> ports = {
            {"cu.usbserial-1", "USB Serial"},
            {"tty.usbserial-1", "USB Serial"},
            {"cu.Bluetooth-Incoming-Port", ""},
            {"COM3", "USB-SERIAL CH340"},
            {"ttyS0", ""},
            {"CU.upper", "x"},
        };
        QStringList got = portlist_filter(ports, static_cast<EM_PORT_PLATFORM_t>(platform));
        // On Mac only the lowercase "cu." USB entry survives. On the other platforms the entries
        // with an empty description are dropped, and "CU.upper" is kept.
        if (platform != PortPlatformMac)
            expected << "CU.upper";
        QCOMPARE(got, expected);
    }

    // The machine's listing is made again exactly when the change stamp
    // moves, is unknown (0), or the last listing has grown old.
    void portListCacheRelists_data()
    {
        QTest::addColumn<QList<qint64>>("stamps");
        QTest::addColumn<QList<qint64>>("times");
        QTest::addColumn<QList<int>>("listings");   // listings made after each call
        // Time since the first listing at which it no longer counts as fresh; the "grown old" row
        // reuses it at old - 1 and relists at exactly old.
        const qint64 old = kPortListReuseMs;
        QTest::newRow("unchanged") << QList<qint64>{7, 7, 7} << QList<qint64>{0, 1000, 2000} << QList<int>{1, 1, 1};
        QTest::newRow("device came") << QList<qint64>{7, 8, 8} << QList<qint64>{0, 1000, 2000} << QList<int>{1, 2, 2};
        // A stamp of 0 forces a new listing on every call, here again only 1000 ms later.
        QTest::newRow("unknown stamp") << QList<qint64>{0, 0} << QList<qint64>{0, 1000} << QList<int>{1, 2};
        QTest::newRow("grown old") << QList<qint64>{7, 7, 7} << QList<qint64>{0, old - 1, old} << QList<int>{1, 1, 2};
    }
    void portListCacheRelists()
    {
        QFETCH(QList<qint64>, stamps);
        QFETCH(QList<qint64>, times);
        QFETCH(QList<int>, listings);
        PortListCache cache;
        int made = 0;
        for (int i = 0; i < stamps.size(); ++i) {
            // The lambda counts listings and names each one after its count, so a reused result
            // must equal the latest listing made.
            const QStringList got = cache.names(stamps[i], times[i], [&made] {
                ++made;
                return QStringList{QStringLiteral("listing %1").arg(made)};
            });
            QCOMPARE(made, listings[i]);
            QCOMPARE(got, QStringList{QStringLiteral("listing %1").arg(made)});
        }
    }

    void extraPorts()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString a = dir.filePath("a");
        const QString b = dir.filePath("b");
        QFile fa(a);
        QVERIFY(fa.open(QIODevice::WriteOnly));
        QFile fb(b);
        QVERIFY(fb.open(QIODevice::WriteOnly));
        const QString missing = dir.filePath("gone");
        // Leading spaces, an empty entry, a repeat of a and a missing file: the expected result is
        // a then b, trimmed, without duplicates or missing paths, in first-seen order.
        const QString env = QStringLiteral(" %1 ,%2,,%1,%3").arg(a, missing, b);
        QCOMPARE(portlist_existing_extra(env), (QStringList{a, b}));
        // No environment value gives an empty list.
        QCOMPARE(portlist_existing_extra(QString()), QStringList());
    }

    void listingFollowsPseudoTerminal()
    {
        auto unit = std::make_unique<PtyUnit>();
        QVERIFY(unit->ok());
        const QString path = unit->path();
        // The real pty path plus a path that does not exist; only existing extra ports should be
        // listed.
        qputenv(BREVANT_EXTRA_PORTS_ENV, path.toLocal8Bit() + ",/nonexistent/ttyX");
        QStringList ports;
        Uart::uart_get_all_com(ports);
        // The pty path appears exactly once, whether or not the machine listing also holds it.
        QCOMPARE(ports.count(path), 1);
        QVERIFY(!ports.contains("/nonexistent/ttyX"));
        // A bench of simulated units lists nothing of the machine's own.
        qputenv(BREVANT_ONLY_EXTRA_PORTS_ENV, "1");
        Uart::uart_get_all_com(ports);
        // The list equals the single extra port, which also shows each call replaces the list's
        // contents rather than appending.
        QCOMPARE(ports, QStringList{path});
        qunsetenv(BREVANT_ONLY_EXTRA_PORTS_ENV);
        // Destroying the unit removes its device, so the next listing drops the path.
        unit.reset();
        Uart::uart_get_all_com(ports);
        QVERIFY(!ports.contains(path));
        // Unset so the extra ports do not leak into later tests.
        qunsetenv(BREVANT_EXTRA_PORTS_ENV);
    }
};

QTEST_GUILESS_MAIN(TestUart)
#include "test_uart.moc"
