/*
 * Runs the discovery singleton against fixed identity payloads and against simulated serial units,
 * then checks the records, the port bookkeeping and the signals each scan round emits. Payloads
 * from the simulator's unit configs go straight into list_add_dev_info for the decoding cases. For
 * the scan cases, start_sim registers units and names their device paths in BREVANT_EXTRA_PORTS
 * before a test calls Start. The slots wired in initTestCase record each round's outcome in the
 * member lists. Because UartProbe is one shared instance, cleanup must stop it and clear every
 * list before the next test.
 */
#include <QtTest>
#include <mutex>
#include <cstring>
#include <memory>

#include "discovery/cardlookup.h"
#include "discovery/uartprobe.h"
#include "hid_sim.h"
#include "hid/hidapi_table.h"
#include "support/logcapture.h"
#include "unit_config.h"
#include "unit_simulator.h"

namespace {

// Tests wait for counts of probes or rounds, not for durations, so this bound only ends a scan
// that never finishes.
constexpr int kHangGuardMs = 240000;      // only against a hung scan, never a timing check
// Command byte of the frames counted as probes; every probe helper below filters the unit's
// received frames by it.
constexpr uint8_t kCmdIdentify = 0xB1;

using testsupport::LogCapture;

// Parses a simulator item string; a bad string stops the whole run, since no later check would
// mean anything.
unitsim::UnitConfig unit(const std::string &items)
{
    unitsim::UnitConfig config;
    std::string error;
    if (!unitsim::parse_unit_items(items, &config, &error))
        qFatal("bad unit items %s: %s", items.c_str(), error.c_str());
    return config;
}

// The identity payload the simulated unit would answer with, copied so decoding can be tested
// without a port.
QByteArray payload_of(const unitsim::UnitConfig &config)
{
    const std::vector<uint8_t> p = config.identity.id_payload();
    return QByteArray(reinterpret_cast<const char *>(p.data()), static_cast<int>(p.size()));
}

// Record fields need not end in a NUL; strnlen stops at size, so a 16-byte HdVer that fills its
// field reads as all 16 characters.
QString text(const char *field, int size)
{
    return QString::fromLatin1(field, static_cast<int>(strnlen(field, static_cast<size_t>(size))));
}

// Number of identify frames this unit has received so far, read inside the simulator's with_unit
// callback.
int probes(unitsim::UnitSimulator &sim, int index)
{
    return sim.with_unit(index, [](unitsim::UnitModel &u) { return static_cast<int>(u.frames_in(kCmdIdentify).size()); });
}

// Baud rate of each identify frame, in the order the unit received them.
QList<int> probe_bauds(unitsim::UnitSimulator &sim, int index)
{
    QList<int> bauds;
    for (const auto &e : sim.with_unit(index, [](unitsim::UnitModel &u) { return u.frames_in(kCmdIdentify); }))
        bauds << e.baud;
    return bauds;
}

// Card lookup that reports a card for every port, so the scan treats each port as already open.
bool card_for_every_port(const QString &)
{
    return true;
}

} // namespace

class TestDiscovery : public QObject
{
    Q_OBJECT

    std::unique_ptr<unitsim::UnitSimulator> m_sim;
    QList<QList<_st_dev_probe_info>> m_found;  // the device list at each signal_find_dev
    int m_not_found = 0;                       // rounds without an answer
    // Names from signal_dev_move_out in emission order, duplicates kept so a test can count
    // repeats.
    QStringList m_moved_out;

    // A failing QVERIFY2 here returns only from this helper; the env variable is set before the
    // simulator starts and before any Start call.
    void start_sim(const std::vector<std::string> &item_lists)
    {
        m_sim = std::make_unique<unitsim::UnitSimulator>();
        QStringList paths;
        for (const auto &items : item_lists) {
            std::string error;
            const int index = m_sim->add_unit(unit(items), &error);
            QVERIFY2(index >= 0, error.c_str());
            paths << QString::fromStdString(m_sim->device_path(index));
        }
        qputenv("BREVANT_EXTRA_PORTS", paths.join(',').toLocal8Bit());
        std::string error;
        QVERIFY2(m_sim->start(&error), error.c_str());
    }

    QString path(int index) { return QString::fromStdString(m_sim->device_path(index)); }

    // Rounds counted from now on, by their closing signal.
    int rounds() const { return m_not_found + m_found.size(); }

private slots:
    // Connections are made once for the shared probe; each test only resets the lists they fill.
    void initTestCase()
    {
        LogCapture::install(LogCapture::Echo::All);
        UartProbe *probe = UartProbe::get_instance();
        // The card manager copies the list inside a blocking emission; do the same.
        connect(probe, &UartProbe::signal_find_dev, this,
                [this] { m_found << UartProbe::get_instance()->get_dev_info_list(); },
                Qt::BlockingQueuedConnection);
        connect(probe, &UartProbe::signal_not_find_dev, this, [this] { ++m_not_found; });
        connect(probe, &UartProbe::signal_dev_move_out, this, [this](QString name) { m_moved_out << name; });
    }

    // Stop comes first so no round runs while the lookup and simulator go away; processEvents
    // handles queued signals before the lists are cleared, so none spill into the next test.
    void cleanup()
    {
        UartProbe::get_instance()->Stop();
        discovery_set_card_lookup(nullptr);
        m_sim.reset();
        qunsetenv("BREVANT_EXTRA_PORTS");
        QCoreApplication::processEvents();
        m_found.clear();
        m_not_found = 0;
        m_moved_out.clear();
        LogCapture::clear();
    }

    // Destroys the singleton once, after all tests, so every test shares the same instance.
    void cleanupTestCase()
    {
        UartProbe::destroy_instance();
        LogCapture::uninstall();
    }

    // role is the expected BsPu and rtx the expected RtxDev; for example
    // "k3720pro-BS,role=1,rtx=0" decodes to role 0 and rtx 1.
    void decode_data()
    {
        QTest::addColumn<QString>("items");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<int>("role");
        QTest::addColumn<int>("rtx");
        // The unit's own role byte is always replaced; RTX is kept unless the type implies the radio.
        QTest::newRow("k3720-BS keeps rtx") << "type=k3720-BS,role=7,rtx=0" << true << 0 << 0;
        QTest::newRow("k3720-PU keeps rtx") << "type=k3720-PU,role=0,rtx=5" << true << 1 << 5;
        QTest::newRow("k3720pro-BS forces rtx") << "type=k3720pro-BS,role=1,rtx=0" << true << 0 << 1;
        QTest::newRow("k3720pro-PU forces rtx") << "type=k3720pro-PU,role=0,rtx=0" << true << 1 << 1;
        QTest::newRow("k3720-XX undetermined") << "type=k3720-XX,role=0,rtx=3" << true << 2 << 3;
        QTest::newRow("k3760-PU forces rtx") << "type=k3760-PU,role=0,rtx=0" << true << 1 << 1;
        // The type text only has to contain the plain type, so "ab-k3720-PU-cdef" still decodes as
        // PU with RTX kept at 0.
        QTest::newRow("substring inside 16 chars") << "type=ab-k3720-PU-cdef,rtx=0" << true << 1 << 0;
        QTest::newRow("unknown type") << "fault=unknown-type" << false << 0 << 0;
        // A "pro" text without a recognised role suffix is not listed at all, unlike "k3720-XX",
        // which is listed with role 2.
        QTest::newRow("pro text is not the plain type") << "type=k3720pro-XX" << false << 0 << 0;
    }

    // The fixed versions and serial fill the other fields; HdVer is exactly 16 characters, so it
    // leaves no room for a NUL.
    void decode()
    {
        QFETCH(QString, items);
        QFETCH(bool, listed);
        QFETCH(int, role);
        QFETCH(int, rtx);
        UartProbe *probe = UartProbe::get_instance();
        const unitsim::UnitConfig config = unit(items.toStdString() + ",mcu=v2.3.4.5,hd=H0123456789ABCDE,avd=v9,sn=SN123456789");
        QByteArray payload = payload_of(config);
        char name[DEV_COMNAME_SIZE] = "/dev/ttyFAKE0";
        // The shared list keeps entries between tests, so it is emptied before the one add under
        // test.
        probe->list_clear();
        probe->list_add_dev_info(name, payload.data(), payload.size());
        const QList<_st_dev_probe_info> list = probe->get_dev_info_list();
        QCOMPARE(list.size(), listed ? 1 : 0);
        if (!listed)
            return;
        const _st_dev_probe_info &info = list.first();
        QCOMPARE(text(info.ComName, DEV_COMNAME_SIZE), QString("/dev/ttyFAKE0"));
        QCOMPARE(text(info.DevType, DEV_TEXT_SIZE), QString::fromStdString(config.identity.dev_type));
        QCOMPARE(text(info.McuVer, DEV_TEXT_SIZE), QString("v2.3.4.5"));
        QCOMPARE(text(info.HdVer, DEV_TEXT_SIZE), QString("H0123456789ABCDE")); // all 16 bytes, no NUL
        QCOMPARE(text(info.AvdVer, DEV_TEXT_SIZE), QString("v9"));
        // SN is compared over all DEV_SN_SIZE bytes, so padding after the serial must match as
        // well.
        QCOMPARE(QByteArray(info.SN, DEV_SN_SIZE), QByteArray("SN123456789"));
        QCOMPARE(int(info.BsPu), role);
        QCOMPARE(int(info.RtxDev), rtx);
        probe->list_clear();
    }

    // The serial number as "list", "update", the card and the upgrade
    // history show it, made from the record alone.
    void serial_text_data()
    {
        QTest::addColumn<QByteArray>("sn");
        QTest::addColumn<QString>("text");
        QTest::newRow("printable, all 11") << QByteArray("BS000000001") << QString("BS000000001");
        QTest::newRow("ends at the first NUL") << QByteArray("PU12\0\0\0\0\0\0\0", 11) << QString("PU12");
        QTest::newRow("empty") << QByteArray(11, '\0') << QString("");
        QTest::newRow("control byte: every byte in hex")
            << QByteArray("AB\x01" "CDEFGHIJ", 11) << QString("hex:414201434445464748494a");
        QTest::newRow("high byte: every byte in hex, NULs too")
            << QByteArray("\xff" "A\0\0\0\0\0\0\0\0\0", 11) << QString("hex:ff41000000000000000000");
        QTest::newRow("bytes after the NUL do not count") << QByteArray("OK\0\x01\xff" "xxxxxx", 11) << QString("OK");
    }

    // Both dev_serial_text overloads, from a record and from raw bytes, must give the same text.
    void serial_text()
    {
        QFETCH(QByteArray, sn);
        QFETCH(QString, text);
        // Each row must fill the field exactly, or the memcpy below would read past the row's
        // bytes.
        QCOMPARE(sn.size(), DEV_SN_SIZE);
        _st_dev_probe_info info{};
        std::memcpy(info.SN, sn.constData(), DEV_SN_SIZE);
        QCOMPARE(dev_serial_text(info), text);
        QCOMPARE(dev_serial_text(sn.constData(), DEV_SN_SIZE), text);
    }

    // An answer one byte shorter than DEV_ID_PAYLOAD_SIZE is dropped rather than decoded.
    void short_answer_is_not_listed()
    {
        UartProbe *probe = UartProbe::get_instance();
        QByteArray payload = payload_of(unit("type=k3720-BS")).left(DEV_ID_PAYLOAD_SIZE - 1);
        char name[DEV_COMNAME_SIZE] = "/dev/ttyFAKE0";
        probe->list_clear();
        probe->list_add_dev_info(name, payload.data(), payload.size());
        QVERIFY(probe->list_is_empty());
    }

    // A listed port can be probed DETECT_LIMIT times; the next check is refused, and stop_detect
    // refuses a port at once.
    void port_records()
    {
        UartProbe *probe = UartProbe::get_instance();
        QStringList ports{"A", "B"};
        probe->refresh_ComNameRecordList(ports);
        for (int i = 0; i < UartProbe::DETECT_LIMIT; ++i)
            QVERIFY(probe->is_detectable_ComNameRecordList("A"));
        QVERIFY(!probe->is_detectable_ComNameRecordList("A"));
        QVERIFY(probe->is_detectable_ComNameRecordList("a"));   // names are case-sensitive
        probe->stop_detect_ComNameRecordList("B");
        QVERIFY(!probe->is_detectable_ComNameRecordList("B"));
        QVERIFY(probe->is_detectable_ComNameRecordList("C"));   // never listed: always probed

        QStringList only_b{"B", "C"};
        probe->refresh_ComNameRecordList(only_b);              // counts carry over, A is gone
        QVERIFY(!probe->is_detectable_ComNameRecordList("B"));
        QVERIFY(probe->is_detectable_ComNameRecordList("A"));
        QStringList none;
        // An empty refresh reports every known name as moved out; C is known since the previous
        // refresh, so three names arrive.
        probe->refresh_ComNameRecordList(none);
        QCoreApplication::processEvents();
        QCOMPARE(m_moved_out, (QStringList{"A", "B", "C"}));
    }

    // Start and Stop return 0 whether or not the probe is already in the requested state.
    void start_and_stop_twice()
    {
        UartProbe *probe = UartProbe::get_instance();
        QCOMPARE(probe->Stop(), 0);   // not started
        QCOMPARE(probe->Start(), 0);
        QCOMPARE(probe->Start(), 0);  // already started
        QCOMPARE(probe->Stop(), 0);
        QCOMPARE(probe->Stop(), 0);
    }

    // Several units answer in the first round; one unknown type, one with a
    // broken checksum.
    void units_found_in_one_round()
    {
        // Indexes follow this order: 0 and 1 answer validly, 2 sends an unknown type, 3 fails its
        // checksum.
        start_sim({"type=k3720-BS,sn=BS000000001,rtx=0", "type=k3720pro-PU,role=0,rtx=0,sn=PU000000002",
                   "fault=unknown-type", "type=k3720-PU,fault=bad-checksum"});
        UartProbe::get_instance()->Start();
        // Let the bad-checksum unit be probed in a few rounds.
        QTRY_VERIFY_WITH_TIMEOUT(probes(*m_sim, 3) >= 3, kHangGuardMs);
        UartProbe::get_instance()->Stop();

        // Both valid units arrive in a single signal_find_dev, that is, in one round.
        QCOMPARE(m_found.size(), 1);
        const QList<_st_dev_probe_info> list = m_found.first();
        QCOMPARE(list.size(), 2);
        // In the order the scan read the answers.
        QStringList read_order;
        // The log line for a read answer begins with the port path followed by " MSG: ", which
        // gives the order the answers were read.
        for (const QString &line : LogCapture::filter(" MSG: ")) {
            const QString port = line.section(" MSG: ", 0, 0);
            if (port == path(0) || port == path(1))
                read_order << port;
        }
        QCOMPARE(read_order.size(), 2);
        QCOMPARE(text(list.at(0).ComName, DEV_COMNAME_SIZE), read_order.at(0));
        QCOMPARE(text(list.at(1).ComName, DEV_COMNAME_SIZE), read_order.at(1));

        for (const _st_dev_probe_info &info : list) {
            const QString name = text(info.ComName, DEV_COMNAME_SIZE);
            if (name == path(0)) {
                QCOMPARE(text(info.DevType, DEV_TEXT_SIZE), QString("k3720-BS"));
                QCOMPARE(QByteArray(info.SN, DEV_SN_SIZE), QByteArray("BS000000001"));
                QCOMPARE(int(info.BsPu), 0);
                QCOMPARE(int(info.RtxDev), 0);
            } else {
                QCOMPARE(name, path(1));
                QCOMPARE(text(info.DevType, DEV_TEXT_SIZE), QString("k3720pro-PU"));
                QCOMPARE(int(info.BsPu), 1);
                QCOMPARE(int(info.RtxDev), 1);
            }
        }
        // Units that answered, known or not, are asked once; a garbled answer is asked again.
        QCOMPARE(probes(*m_sim, 0), 1);
        QCOMPARE(probes(*m_sim, 1), 1);
        QCOMPARE(probes(*m_sim, 2), 1);
        QVERIFY(!LogCapture::filter("Unknown Dev Type").isEmpty());
        // Unit 0 answered its first probe at 115200, so no other baud was tried.
        QCOMPARE(probe_bauds(*m_sim, 0), (QList<int>{115200}));
    }

    // A silent port gets DETECT_LIMIT + 1 probes, with even-numbered attempts at BAUD_MAIN and odd
    // ones at BAUD_ALT, then none at all.
    void silent_port_is_given_up_then_moves_out()
    {
        start_sim({"fault=silent"});
        UartProbe::get_instance()->Start();
        const int total = UartProbe::DETECT_LIMIT + 1;
        QTRY_VERIFY_WITH_TIMEOUT(probes(*m_sim, 0) >= total, kHangGuardMs);
        const int seen = rounds();
        // Three more rounds with the count unchanged show the port really was given up.
        QTRY_VERIFY_WITH_TIMEOUT(rounds() >= seen + 3, kHangGuardMs);
        QCOMPARE(probes(*m_sim, 0), total);

        QList<int> expected;
        for (int i = 0; i < total; ++i)
            expected << (i % 2 == 0 ? UartProbe::BAUD_MAIN : UartProbe::BAUD_ALT);
        QCOMPARE(probe_bauds(*m_sim, 0), expected);
        QVERIFY(m_found.isEmpty());
        QVERIFY(!m_moved_out.contains(path(0)));

        const QString gone = path(0);
        // Unplugging the given-up port must still produce exactly one move-out, with no new probe.
        m_sim->unplug(0);
        QTRY_VERIFY_WITH_TIMEOUT(m_moved_out.contains(gone), kHangGuardMs);
        UartProbe::get_instance()->Stop();
        QCOMPARE(m_moved_out.count(gone), 1);
        QCOMPARE(probes(*m_sim, 0), total);
    }

    // With a card reported for the port, the scan never sends an identify frame to it.
    void port_with_card_is_not_probed()
    {
        discovery_set_card_lookup(card_for_every_port);
        start_sim({"type=k3720-BS"});
        UartProbe::get_instance()->Start();
        QTRY_VERIFY_WITH_TIMEOUT(rounds() >= 4, kHangGuardMs);
        UartProbe::get_instance()->Stop();
        QCOMPARE(probes(*m_sim, 0), 0);
        // Asked in the round it appears and once more when its record exists, then given up.
        QCOMPARE(LogCapture::filter("Ui Already exists!").size(), 2);
        QVERIFY(m_found.isEmpty());
    }

    // A round that asks nothing (the port's card is open) waits out its
    // collect window in one sleep instead of polling every 5 ms.
    void collect_window_sleeps_when_nothing_was_asked()
    {
        discovery_set_card_lookup(card_for_every_port);
        start_sim({"type=k3720-BS"});
        UartProbe *probe = UartProbe::get_instance();
        const int before = probe->collect_sleeps();
        probe->Start();
        QTRY_VERIFY_WITH_TIMEOUT(rounds() >= 4, kHangGuardMs);
        probe->Stop();
        // Sleeps are counted over the test's rounds only, by subtracting the count taken before
        // Start.
        const int sleeps = probe->collect_sleeps() - before;
        // One sleep per window; polling slept about a hundred times in each.
        QVERIFY2(sleeps <= 3 * (rounds() + 1), qPrintable(QString("%1 sleeps in %2 rounds").arg(sleeps).arg(rounds())));
    }

    // The 2.4 GHz device's record stays listed while it is plugged in. It is
    // announced once, by the HID scan, and not again with every serial round
    // that finds nothing new: a card its user closed would come back each
    // time, and the main window would show and hide with every round.
    void hid_record_is_announced_once()
    {
        // The HID layer is pointed at the simulator for this test and reset to nullptr before the
        // checks.
        cv_hid_set_api(hid_sim_api());
        hid_sim_reset();
        hid_sim_set_mode(HidSimMode::App);
        discovery_set_card_lookup(card_for_every_port);
        start_sim({"type=k3720-BS"});
        UartProbe::get_instance()->Start();
        QTRY_VERIFY_WITH_TIMEOUT(!m_found.isEmpty(), kHangGuardMs);
        const int seen = rounds();
        QTRY_VERIFY_WITH_TIMEOUT(rounds() >= seen + 4, kHangGuardMs);
        UartProbe::get_instance()->Stop();
        cv_hid_set_api(nullptr);
        // The serial unit has a card, so the only record is the HID one, and it arrives in one
        // signal despite the later rounds.
        QCOMPARE(m_found.size(), 1);
        QCOMPARE(m_found.first().size(), 1);
        QCOMPARE(text(m_found.first().first().ComName, DEV_COMNAME_SIZE), QString("HID"));
    }

    // A round in which no port answers emits signal_not_find_dev and logs a timeout for the silent
    // port.
    void round_without_answers_reports_not_found()
    {
        start_sim({"fault=silent"});
        UartProbe::get_instance()->Start();
        QTRY_VERIFY_WITH_TIMEOUT(m_not_found >= 1, kHangGuardMs);
        UartProbe::get_instance()->Stop();
        QVERIFY(m_found.isEmpty());
        QVERIFY(!LogCapture::filter(path(0) + " TimeOut").isEmpty());
    }
};

// Needs no display; QTEST_GUILESS_MAIN runs the slots on a QCoreApplication.
QTEST_GUILESS_MAIN(TestDiscovery)
#include "test_discovery.moc"
