#include "discovery/uartprobe.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <cstring>

#include "discovery/cardlookup.h"
#include "discovery/devtype.h"
#include "transport/communication.h"
#include "transport/mythread.h"
#include "transport/tracelog.h"
#include "transport/uart.h"
#include "transport/uartsession.h"

namespace {

constexpr char kModulePath[] = "../K3720_Headset_Upgrade/User/App/uartprobe";
constexpr char kProbeFifoName[] = "AllComFiFo";
constexpr bool kPcSide = true;              // sessions send BB DD, accept AA DD
constexpr int kRecordBufferBytes = 1024;    // one FIFO record per read
constexpr int kNoPortSleepMs = 1000;        // a round with no serial port at all
constexpr int kPollSleepMs = 5;             // between checks for the scan threads' end
constexpr int kPollEventsMs = 1;            // event processing between those checks
constexpr int kStopCheckMs = 50;            // longest sleep in the collect window before a stop is seen
constexpr int kDelaySliceMs = 10;           // delay_ms: event processing per call
constexpr int kDelaySleepMs = 5;            // delay_ms: rest between calls

enum EM_PROBE_CMD_t : char {
    PROBE_CMD_IDENTIFY = static_cast<char>(0xB1),
};

} // namespace

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define BREVANT_TSAN_ACQUIRE(addr) __tsan_acquire(addr)
#define BREVANT_TSAN_RELEASE(addr) __tsan_release(addr)
#else
#define BREVANT_TSAN_ACQUIRE(addr) ((void)(addr))
#define BREVANT_TSAN_RELEASE(addr) ((void)(addr))
#endif

DevListLocker::DevListLocker(QMutex &mutex) : m_mutex(mutex)
{
    m_mutex.lock();
    BREVANT_TSAN_ACQUIRE(&m_mutex);
}

DevListLocker::~DevListLocker()
{
    BREVANT_TSAN_RELEASE(&m_mutex);
    m_mutex.unlock();
}

UartProbe *UartProbe::s_instance = nullptr;
std::mutex UartProbe::s_instance_lock;

UartProbe *UartProbe::get_instance()
{
    std::lock_guard<std::mutex> locker(s_instance_lock);
    if (s_instance == nullptr)
        s_instance = new UartProbe();
    return s_instance;
}

void UartProbe::destroy_instance()
{
    UartProbe *probe = nullptr;
    {
        std::lock_guard<std::mutex> locker(s_instance_lock);
        probe = s_instance;
    }
    if (probe == nullptr)
        return;
    // The scan threads fetch the singleton, so they are stopped before the
    // lock is held again.
    probe->_stop_if_started();
    std::lock_guard<std::mutex> locker(s_instance_lock);
    if (s_instance != probe)
        return;
    BREVANT_TRACE(kModulePath, "delete");
    delete s_instance;
    s_instance = nullptr;
}

UartProbe::UartProbe() : QObject(nullptr) {}

UartProbe::~UartProbe() = default;

void UartProbe::_stop_if_started()
{
    bool started = false;
    {
        std::lock_guard<std::mutex> locker(m_start_lock);
        started = m_started;
    }
    if (started)
        Stop();
}

void UartScanfHandle(void *arg)
{
    UartProbe::get_instance()->UartScanf(arg);
}

void HidScanfHandle(void *arg)
{
    UartProbe::get_instance()->HidScanf(arg);
}

int UartProbe::Start()
{
    std::lock_guard<std::mutex> locker(m_start_lock);
    if (m_started) {
        BREVANT_TRACE(kModulePath, "Already started!");
        return 0;
    }
    m_uart_run = true;
    m_hid_run = true;
    m_uart_thread = new MyThread(UartScanfHandle, nullptr);
    m_hid_thread = new MyThread(HidScanfHandle, nullptr);
    m_started = true;
    return 0;
}

void UartProbe::_wait_thread_end(MyThread *thread)
{
    if (thread == nullptr)
        return;
    while (thread->isRunning()) {
        QThread::msleep(kPollSleepMs);
        // A scan thread may sit in a blocking emission to this thread.
        QCoreApplication::processEvents(QEventLoop::AllEvents, kPollEventsMs);
    }
    delete thread;
}

int UartProbe::Stop()
{
    std::lock_guard<std::mutex> locker(m_start_lock);
    if (!m_started) {
        BREVANT_TRACE(kModulePath, "Not Start!");
        return 0;
    }
    m_started = false;
    _halt(m_uart_run);
    _wait_thread_end(m_uart_thread);
    m_uart_thread = nullptr;
    _halt(m_hid_run);
    _wait_thread_end(m_hid_thread);
    m_hid_thread = nullptr;
    return 0;
}

// ---- device list ----

QList<_st_dev_probe_info> UartProbe::get_dev_info_list()
{
    // A copy of its own, made under the lock: a shared copy would be read by
    // the card manager after the lock is gone, while a scan thread may drop
    // the records, and Qt's sharing check gives the thread checker no order.
    QList<_st_dev_probe_info> copy;
    DevListLocker locker(m_list_lock);
    copy.reserve(m_dev_list.size());
    for (const _st_dev_probe_info &record : m_dev_list)
        copy.append(record);
    return copy;
}

void UartProbe::list_clear()
{
    DevListLocker locker(m_list_lock);
    m_dev_list.clear();
}

// A round starts its serial records afresh; the HID device's record belongs
// to the HID scan (removed when the device leaves), and clearing it here could
// lose it before the card manager has copied it.
void UartProbe::_clear_serial_records()
{
    DevListLocker locker(m_list_lock);
    for (int i = m_dev_list.size() - 1; i >= 0; --i) {
        if (std::strncmp(m_dev_list.at(i).ComName, kHidPortName, DEV_COMNAME_SIZE) != 0)
            m_dev_list.removeAt(i);
    }
}

// Serial records live for the round that found them (their ports are not
// asked again while the unit stays), so any serial record is news.
bool UartProbe::_has_serial_records()
{
    DevListLocker locker(m_list_lock);
    for (const _st_dev_probe_info &record : m_dev_list) {
        if (std::strncmp(record.ComName, kHidPortName, DEV_COMNAME_SIZE) != 0)
            return true;
    }
    return false;
}

bool UartProbe::list_is_empty()
{
    DevListLocker locker(m_list_lock);
    return m_dev_list.isEmpty();
}

void UartProbe::list_append_dev_info(const _st_dev_probe_info &info)
{
    DevListLocker locker(m_list_lock);
    m_dev_list.append(info);
}

void UartProbe::list_add_dev_info(char *com_name, char *payload, int len)
{
    if (com_name == nullptr || payload == nullptr)
        return;
    if (len < DEV_ID_PAYLOAD_SIZE) {
        // Decoding past the answer would invent versions for the card.
        qDebug("%s answer too short: %d bytes", com_name, len);
        return;
    }
    _st_dev_probe_info info;
    std::memset(&info, 0, sizeof(info));
    // Up to its NUL: callers' name buffers may be shorter than the field.
    std::memcpy(info.ComName, com_name, strnlen(com_name, sizeof(info.ComName) - 1));
    std::memcpy(info.DevType, payload, DEV_ID_PAYLOAD_SIZE);

    qDebug("Dev:%s,MCU:%s,HD:%s,AVD:%s,SN:%s", dev_field_text(info.DevType).constData(),
           dev_field_text(info.McuVer).constData(), dev_field_text(info.HdVer).constData(),
           dev_field_text(info.AvdVer).constData(), dev_field_text(info.SN).constData());

    if (!dev_type_classify(info)) {
        qDebug("Unknown Dev Type");
        return;
    }
    list_append_dev_info(info);
}

void UartProbe::delay_ms(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, kDelaySliceMs);
        QThread::msleep(kDelaySleepMs);
    }
}

// ---- port records ----

void UartProbe::refresh_ComNameRecordList(QStringList &ports)
{
    ComNameRecordList fresh;
    for (const QString &name : ports) {
        st_com_name_record record;
        record.name = name;
        for (const st_com_name_record &old : m_com_records) {
            if (old.name == name) {
                record.count = old.count;
                break;
            }
        }
        fresh.append(record);
    }
    for (const st_com_name_record &old : m_com_records) {
        if (!ports.contains(old.name)) {
            BREVANT_TRACE(kModulePath, old.name + "move out!");
            emit signal_dev_move_out(old.name);
        }
    }
    m_com_records = fresh;
}

bool UartProbe::is_detectable_ComNameRecordList(QString port)
{
    for (st_com_name_record &record : m_com_records) {
        if (record.name != port)
            continue;
        if (record.count >= m_detect_limit)
            return false;
        ++record.count;
        return true;
    }
    return true;
}

void UartProbe::stop_detect_ComNameRecordList(QString port)
{
    for (st_com_name_record &record : m_com_records) {
        if (record.name == port) {
            record.count = m_detect_limit;
            return;
        }
    }
}

// ---- serial scan ----

bool UartProbe::_sleep_while_running(int ms)
{
    return _rest(m_uart_run, ms);
}

bool UartProbe::_rest(const std::atomic<bool> &run, int ms)
{
    // One wake-up per pause instead of one per slice: an idle program
    // costs next to nothing, and a stop still ends the pause at once.
    std::unique_lock<std::mutex> lock(m_wake_lock);
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [&run] { return !run.load(); });
    return run.load();
}

void UartProbe::_halt(std::atomic<bool> &run)
{
    {
        std::lock_guard<std::mutex> lock(m_wake_lock);
        run = false;
    }
    m_wake.notify_all();
}

void UartProbe::UartScanf(void *arg)
{
    (void)arg;
    Communication *hub = Communication::get_instance();
    const long fifo = hub->open_fifo(kProbeFifoName);
    if (fifo == 0)
        return;
    // Ports seen by an earlier run may have come and gone since: start afresh.
    m_com_records.clear();
    int baud_toggle = BAUD_MAIN;
    while (m_uart_run)
        _scan_round(fifo, baud_toggle);
    // Probe sessions whose records never came must not keep their ports open.
    _drop_all_probe_sessions();
    hub->close_fifo(fifo);
}

void UartProbe::_scan_round(long fifo, int &baud_toggle)
{
    QStringList ports;
    Uart::uart_get_all_com(ports);
    if (ports.isEmpty()) {
        _sleep_while_running(kNoPortSleepMs);
        refresh_ComNameRecordList(ports);
        return;
    }
    int probes = 0;
    for (const QString &port : ports) {
        if (!is_detectable_ComNameRecordList(port))
            continue;
        qDebug("Find Com:%s", qPrintable(port));
        if (discovery_port_has_card(port)) {
            qDebug("Ui Already exists!");
            stop_detect_ComNameRecordList(port);
            continue;
        }
        if (_probe_port(port, baud_toggle))
            ++probes;
    }
    baud_toggle = (probes > 0 && baud_toggle == BAUD_MAIN) ? BAUD_ALT : BAUD_MAIN;
    refresh_ComNameRecordList(ports);
    _clear_serial_records();
    _collect_answers(fifo);
    // Announced when the round found a unit. The 2.4 GHz device's record
    // stays in the list while it is plugged in and is announced by the HID
    // scan when it comes; announcing it with every round would reopen a card
    // its user closed and show and hide the main window each time.
    if (_has_serial_records())
        emit signal_find_dev();
    else
        emit signal_not_find_dev();
}

bool UartProbe::_probe_port(const QString &port, int baud)
{
    if (m_probe_sessions.contains(port))
        return false; // its last probe's record is still to come
    Communication *hub = Communication::get_instance();
    void *session = hub->add_session(port, kProbeFifoName, kPcSide);
    if (session == nullptr)
        return false;
    hub->set_baudrate(baud, session);
    if (hub->write(PROBE_CMD_IDENTIFY, nullptr, 0, session, PROBE_TIMEOUT_MS) == -1) {
        hub->del_session(session);
        return false;
    }
    m_probe_sessions.insert(port, session);
    return true;
}

void UartProbe::_collect_answers(long fifo)
{
    Communication *hub = Communication::get_instance();
    QElapsedTimer clock;
    clock.start();
    char buf[kRecordBufferBytes];
    while (clock.elapsed() < COLLECT_WINDOW_MS && m_uart_run) {
        std::memset(buf, 0, sizeof(buf));
        const int n = hub->read(buf, sizeof(buf), 0, fifo);
        if (n < 1) {
            _wait_for_records(COLLECT_WINDOW_MS - clock.elapsed());
            continue;
        }
        _handle_record(buf, n);
    }
}

void UartProbe::_wait_for_records(qint64 ms)
{
    if (ms <= 0)
        return;
    m_collect_sleeps.fetch_add(1, std::memory_order_relaxed);
    if (m_probe_sessions.isEmpty()) {
        // Nothing was asked this round: no record can come.
        _sleep_while_running(static_cast<int>(ms));
        return;
    }
    // The probe sessions write their records from this thread's events.
    QVector<UartSession *> sessions;
    for (void *s : qAsConst(m_probe_sessions))
        sessions.append(static_cast<UartSession *>(s));
    uartsession_wait_for_event(sessions, static_cast<int>(qMin<qint64>(ms, kStopCheckMs)));
}

void UartProbe::_handle_record(const char *buf, int len)
{
    st_comm_record record;
    if (!comm_record_parse(buf, len, record))
        return;
    const QByteArray name = record.com_name.toUtf8();
    switch (record.kind) {
    case CommRecordTimeout:
        qDebug("%s TimeOut", name.constData());
        break;
    case CommRecordPortError:
        qDebug("%s ERR", name.constData());
        break;
    case CommRecordMessage: {
        const QByteArray text = record.payload.left(record.payload.indexOf('\0'));
        qDebug("%s MSG: %s", name.constData(), text.constData());
        stop_detect_ComNameRecordList(record.com_name);
        char com_name[DEV_COMNAME_SIZE] = {};
        std::memcpy(com_name, buf, DEV_COMNAME_SIZE - 1);
        list_add_dev_info(com_name, record.payload.data(), record.payload.size());
        break;
    }
    default:
        break;
    }
    _drop_probe_session(record.com_name);
}

void UartProbe::_drop_probe_session(const QString &port)
{
    // By pointer: another owner may hold a session on the same port name.
    void *session = m_probe_sessions.take(port);
    if (session != nullptr)
        Communication::get_instance()->del_session(session);
}

void UartProbe::_drop_all_probe_sessions()
{
    const QStringList ports = m_probe_sessions.keys();
    for (const QString &port : ports)
        _drop_probe_session(port);
}
