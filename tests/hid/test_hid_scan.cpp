// Discovery of the 2.4 GHz device by the HID scan of UartProbe, against the
// simulated device: application mode, unplug, foreign or missing answers,
// and a device that stays in its boot loader.
#include "discovery/uartprobe.h"
#include "hid_sim.h"
#include "hid/hidapi_table.h"

#include <QtTest>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <atomic>
#include <mutex>

namespace {
constexpr int kGuardMs = 60000; // hang guard only

// Bytes waiting on a pseudo-terminal master, read and counted.
int drain(int fd)
{
    int total = 0;
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        total += int(n);
    }
    return total;
}
}

// Records discovery's signals where they are emitted (direct connections),
// under a lock the thread checker can see.
class ScanRecorder
{
public:
    explicit ScanRecorder(UartProbe *probe)
    {
        m_find = QObject::connect(probe, &UartProbe::signal_find_dev, [this, probe] {
            const QList<_st_dev_probe_info> list = probe->get_dev_info_list();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lists << list;
        });
        m_move = QObject::connect(probe, &UartProbe::signal_dev_move_out, [this](QString name) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_moves << name;
        });
    }
    ~ScanRecorder()
    {
        QObject::disconnect(m_find);
        QObject::disconnect(m_move);
    }
    int finds()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lists.size();
    }
    QList<_st_dev_probe_info> first_list()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lists.value(0);
    }
    QStringList moves()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_moves;
    }
    void clear_moves()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_moves.clear();
    }

private:
    std::mutex m_mutex;
    QList<QList<_st_dev_probe_info>> m_lists;
    QStringList m_moves;
    QMetaObject::Connection m_find, m_move;
};

namespace {

QList<_st_dev_probe_info> hid_records(const QList<_st_dev_probe_info> &list)
{
    QList<_st_dev_probe_info> out;
    for (const _st_dev_probe_info &r : list)
        if (QByteArray(r.ComName) == "HID")
            out << r;
    return out;
}

QByteArray text(const char *field, int size)
{
    return QByteArray(field, static_cast<int>(qstrnlen(field, static_cast<uint>(size))));
}

// The simulated device's table with its enumeration counted for the boot
// loader's ids: the scan asks once in state 0 and once per boot round.
constexpr unsigned short kBootVid = 0x9999;
constexpr unsigned short kBootPid = 0x8888;
std::atomic<int> g_bootEnumerations{0};
_cv_hid_api_t g_countingApi;

hid_device_info *counting_enumerate(unsigned short vid, unsigned short pid)
{
    hid_device_info *devs = hid_sim_api()->enumerate(vid, pid);
    if (vid == kBootVid && pid == kBootPid && devs != nullptr)
        ++g_bootEnumerations;
    return devs;
}

const _cv_hid_api_t *counting_api()
{
    g_countingApi = *hid_sim_api();
    g_countingApi.enumerate = counting_enumerate;
    g_bootEnumerations = 0;
    return &g_countingApi;
}

int identify_requests()
{
    int n = 0;
    for (const QByteArray &w : hid_sim_writes())
        n += w == QByteArray::fromHex("01BBDDB10000D7") ? 1 : 0;
    return n;
}

} // namespace

class TestHidScan : public QObject
{
    Q_OBJECT

private:
    ScanRecorder *m_rec = nullptr;

    void start()
    {
        UartProbe *probe = UartProbe::get_instance();
        m_rec = new ScanRecorder(probe);
        QCOMPARE(probe->Start(), 0);
    }

private slots:
    void initTestCase()
    {
        qunsetenv("BREVANT_EXTRA_PORTS");
        cv_hid_set_api(hid_sim_api());
    }

    void init() { hid_sim_reset(); }

    void cleanup()
    {
        UartProbe::get_instance()->Stop();
        cv_hid_set_api(hid_sim_api());
        delete m_rec;
        m_rec = nullptr;
    }

    void cleanupTestCase() { UartProbe::destroy_instance(); }

    void application_device_data()
    {
        QTest::addColumn<int>("role");
        QTest::addColumn<int>("bsPu");
        QTest::addColumn<int>("foreign");
        QTest::addColumn<bool>("silentFirst");
        QTest::newRow("portable") << 1 << 1 << 0 << false;
        QTest::newRow("base") << 0 << 0 << 0 << false;
        QTest::newRow("other role") << 7 << 2 << 0 << false;
        QTest::newRow("foreign answer first") << 1 << 1 << 1 << false;
        QTest::newRow("silent at first") << 0 << 0 << 0 << true;
    }

    void application_device()
    {
        QFETCH(int, role);
        QFETCH(int, bsPu);
        QFETCH(int, foreign);
        QFETCH(bool, silentFirst);
        HidSimIdentity id;
        id.mcu_ver = "v3.1.4.15";
        id.hd_ver = "H920";
        id.sn = "98765432101";
        id.role = static_cast<uint8_t>(role);
        hid_sim_set_identity(id);
        HidSimFaults faults;
        faults.foreign_identify = foreign;
        if (silentFirst)
            faults.no_answer_cmd = 0xB1;
        hid_sim_set_faults(faults);
        start();

        if (silentFirst) {
            // The probe read times out and the scan goes back to state 0
            // instead of building a record from an empty buffer.
            QTRY_VERIFY_WITH_TIMEOUT(identify_requests() >= 2, kGuardMs);
            QCOMPARE(m_rec->finds(), 0);
            hid_sim_set_faults(HidSimFaults());
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_rec->finds() >= 1, kGuardMs);
        const QList<_st_dev_probe_info> recs = hid_records(m_rec->first_list());
        QCOMPARE(recs.size(), 1);
        const _st_dev_probe_info &r = recs.first();
        QCOMPARE(text(r.McuVer, DEV_TEXT_SIZE), QByteArray("v3.1.4.15"));
        QCOMPARE(text(r.HdVer, DEV_TEXT_SIZE), QByteArray("H920"));
        QCOMPARE(QByteArray(r.SN, DEV_SN_SIZE), QByteArray("98765432101"));
        QCOMPARE(int(r.BsPu), bsPu);
        QCOMPARE(QByteArray(r.DevType, DEV_TEXT_SIZE), QByteArray(DEV_TEXT_SIZE, '\0'));
        QCOMPARE(QByteArray(r.AvdVer, DEV_TEXT_SIZE), QByteArray(DEV_TEXT_SIZE, '\0'));
        QCOMPARE(int(r.RtxDev), 0);
        if (silentFirst)
            QVERIFY(identify_requests() >= 3);
        else
            QCOMPARE(identify_requests(), 1 + foreign);
        for (const QByteArray &w : hid_sim_writes())
            QCOMPARE(w, QByteArray::fromHex("01BBDDB10000D7"));

        // Unplugging reports the device gone.
        m_rec->clear_moves();
        hid_sim_set_mode(HidSimMode::Absent);
        QTRY_VERIFY_WITH_TIMEOUT(m_rec->moves().contains("HID"), kGuardMs);
        QCOMPARE(m_rec->finds(), 1);
        QCOMPARE(hid_sim_open_handles(), 0);
        // Gone with the device: a later announcement must not bring it back.
        QCOMPARE(hid_records(UartProbe::get_instance()->get_dev_info_list()).size(), 0);
    }

    // The serial scan starts each round's records afresh, but the HID
    // device's record is not its to drop: the card manager may not have
    // copied it yet.
    void serial_rounds_keep_the_hid_record()
    {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
        qputenv("BREVANT_EXTRA_PORTS", ptsname(master));
        start();
        QTRY_VERIFY_WITH_TIMEOUT(m_rec->finds() >= 1, kGuardMs);
        // Two more probes of the silent serial port: two more rounds.
        int probeBytes = 0;
        QTRY_VERIFY_WITH_TIMEOUT((probeBytes += drain(master)) >= 12, kGuardMs);
        QCOMPARE(hid_records(UartProbe::get_instance()->get_dev_info_list()).size(), 1);
        UartProbe::get_instance()->Stop();
        qunsetenv("BREVANT_EXTRA_PORTS");
        ::close(master);
    }

    // A device that stays attached without answering is probed again every
    // couple of seconds; the serial units' records in the shared list must
    // survive that, and an answer at last replaces only the HID record.
    void silent_device_keeps_serial_records()
    {
        UartProbe *probe = UartProbe::get_instance();
        probe->list_clear();
        _st_dev_probe_info serial;
        std::memset(&serial, 0, sizeof(serial));
        qstrncpy(serial.ComName, "/dev/ttyUSB7", sizeof(serial.ComName));
        qstrncpy(serial.DevType, "k3720-BS", sizeof(serial.DevType));
        probe->list_append_dev_info(serial);
        HidSimFaults faults;
        faults.no_answer_cmd = 0xB1;
        hid_sim_set_faults(faults);
        start();

        QTRY_VERIFY_WITH_TIMEOUT(identify_requests() >= 3, kGuardMs);
        QList<_st_dev_probe_info> list = probe->get_dev_info_list();
        QCOMPARE(list.size(), 1);
        QCOMPARE(QByteArray(list.first().ComName), QByteArray("/dev/ttyUSB7"));

        hid_sim_set_faults(HidSimFaults());
        QTRY_VERIFY_WITH_TIMEOUT(m_rec->finds() >= 1, kGuardMs);
        list = probe->get_dev_info_list();
        QCOMPARE(list.size(), 2);
        QCOMPARE(QByteArray(list.at(0).ComName), QByteArray("/dev/ttyUSB7"));
        QCOMPARE(hid_records(list).size(), 1);
    }

    void nothing_attached_reports_gone()
    {
        hid_sim_set_mode(HidSimMode::Absent);
        start();
        QTRY_VERIFY_WITH_TIMEOUT(m_rec->moves().count("HID") >= 2, kGuardMs);
        QCOMPARE(m_rec->finds(), 0);
        QVERIFY(hid_sim_writes().isEmpty());
    }

    void boot_loader_placeholder()
    {
        // The record of the device's application-mode life, still listed.
        UartProbe *probe = UartProbe::get_instance();
        probe->list_clear();
        _st_dev_probe_info app;
        std::memset(&app, 0, sizeof(app));
        qstrncpy(app.ComName, "HID", sizeof(app.ComName));
        qstrncpy(app.McuVer, "v3.1.4.15", sizeof(app.McuVer));
        qstrncpy(app.HdVer, "H920", sizeof(app.HdVer));
        std::memcpy(app.SN, "98765432101", DEV_SN_SIZE);
        app.BsPu = 1;
        probe->list_append_dev_info(app);
        QCOMPARE(hid_records(probe->get_dev_info_list()).size(), 1);

        cv_hid_set_api(counting_api());
        hid_sim_set_mode(HidSimMode::Boot);
        start();
        QTRY_VERIFY_WITH_TIMEOUT(m_rec->finds() >= 1, kGuardMs);
        const int enumerationsAtFind = g_bootEnumerations.load();
        // The placeholder comes with the third boot round (one look in state
        // 0, one per round), and replaces the application-mode record instead
        // of joining it.
        QVERIFY2(enumerationsAtFind >= 4, qPrintable(QString::number(enumerationsAtFind)));
        const QList<_st_dev_probe_info> recs = hid_records(m_rec->first_list());
        QCOMPARE(recs.size(), 1);
        const _st_dev_probe_info &r = recs.first();
        QCOMPARE(QByteArray(r.McuVer), QByteArray("v0.0.0.0"));
        QCOMPARE(QByteArray(r.HdVer), QByteArray("H000"));
        QCOMPARE(QByteArray(r.SN, DEV_SN_SIZE), QByteArray(11, '0'));
        QCOMPARE(int(r.BsPu), 0);
        QCOMPARE(QByteArray(r.DevType, DEV_TEXT_SIZE), QByteArray(DEV_TEXT_SIZE, '\0'));
        QVERIFY(hid_sim_writes().isEmpty()); // the boot loader is never probed

        // Two more boot rounds add nothing: the look that starts the round
        // after them has been made.
        QTRY_VERIFY_WITH_TIMEOUT(g_bootEnumerations.load() >= enumerationsAtFind + 3, kGuardMs);
        QCOMPARE(m_rec->finds(), 1);
        QCOMPARE(hid_records(probe->get_dev_info_list()).size(), 1);
        QCOMPARE(probe->hid_state(), 4);
    }
};

// The scan threads process events; with Qt's own event dispatcher instead of
// glib's, the thread checker sees every allocation the dispatchers make.
int main(int argc, char **argv)
{
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    TestHidScan test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_hid_scan.moc"
