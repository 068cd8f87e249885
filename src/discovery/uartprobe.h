#pragma once
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>

#include "discovery/devprobeinfo.h"

class MyThread;

// Holds a QMutex for its scope. Use it for the device-list lock: besides
// locking, it tells the thread checker of sanitizer builds about the lock,
// whose inner workings live in the Qt library where the checker cannot see.
class DevListLocker
{
public:
    explicit DevListLocker(QMutex &mutex);
    ~DevListLocker();
    DevListLocker(const DevListLocker &) = delete;
    DevListLocker &operator=(const DevListLocker &) = delete;

private:
    QMutex &m_mutex;
};

// One serial port seen in the last enumeration and how many scan rounds it
// has been probed in.
struct st_com_name_record
{
    QString name;
    int32_t count = 0;
};
typedef QList<st_com_name_record> ComNameRecordList;

// Finds and identifies the units plugged into the PC.
//
// Two threads once started: the serial scan lists the serial ports, sends the
// identification command (0xB1) to every port that has not answered yet,
// alternating 115200 and 19200 baud between rounds, and collects the answers
// of each round from the hub FIFO "AllComFiFo"; the HID scan watches for the
// 2.4 GHz USB device. Units found go into one device list; after each serial
// round signal_find_dev() (the round found a unit) or signal_not_find_dev()
// is emitted, a vanished port
// gives signal_dev_move_out(port name) ("HID" for the USB device).
class UartProbe : public QObject
{
    Q_OBJECT
public:
    static constexpr int DETECT_LIMIT = 20;        // rounds a silent port is probed
    static constexpr int PROBE_TIMEOUT_MS = 250;   // answer time-out of one probe
    static constexpr int COLLECT_WINDOW_MS = 500;  // answers gathered per round
    static constexpr int BAUD_MAIN = 115200;
    static constexpr int BAUD_ALT = 19200;

    static UartProbe *get_instance();
    static void destroy_instance();

    int Start();
    int Stop();

    void UartScanf(void *arg);
    void HidScanf(void *arg);

    QList<_st_dev_probe_info> get_dev_info_list();
    void list_add_dev_info(char *com_name, char *payload, int len);
    void list_clear();
    bool list_is_empty();
    void delay_ms(int ms);
    // Times the serial scan slept in its collect windows, all runs (for tests).
    int collect_sleeps() const { return m_collect_sleeps.load(); }

    void refresh_ComNameRecordList(QStringList &ports);
    bool is_detectable_ComNameRecordList(QString port);
    void stop_detect_ComNameRecordList(QString port);

    // Appends a ready-made record (the HID scan builds its own).
    void list_append_dev_info(const _st_dev_probe_info &info);
    int hid_state() const { return m_hid_state.load(); }

signals:
    void signal_find_dev();
    void signal_not_find_dev();
    void signal_dev_move_out(QString UartName);

private:
    UartProbe();
    ~UartProbe() override;

    // Serial scan pieces.
    void _scan_round(long fifo, int &baud_toggle);
    bool _probe_port(const QString &port, int baud);
    void _collect_answers(long fifo);
    // Sleeps until a probe session reports, at most ms (less to see a stop).
    void _wait_for_records(qint64 ms);
    void _handle_record(const char *buf, int len);
    void _clear_serial_records();
    bool _has_serial_records();
    void _drop_probe_session(const QString &port);
    void _drop_all_probe_sessions();
    bool _sleep_while_running(int ms);
    // Sleeps up to ms, woken at once when run turns false (Stop()); returns run.
    bool _rest(const std::atomic<bool> &run, int ms);
    // Clears run under the wake lock and wakes a resting scan.
    void _halt(std::atomic<bool> &run);
    void _wait_thread_end(MyThread *thread);
    void _stop_if_started();

    // The HID scan (uartprobe_hid.cpp) may keep helpers here.
    friend struct UartProbeHidScan;

    QMutex m_list_lock;                 // guards m_dev_list; take it with DevListLocker
    QList<_st_dev_probe_info> m_dev_list;
    bool m_started = false;             // under m_start_lock
    std::mutex m_start_lock;
    MyThread *m_uart_thread = nullptr;
    MyThread *m_hid_thread = nullptr;
    std::atomic<bool> m_uart_run{false};
    std::atomic<bool> m_hid_run{false};
    // Both scans rest on this between rounds; Stop() wakes them.
    std::mutex m_wake_lock;
    std::condition_variable m_wake;
    ComNameRecordList m_com_records;     // serial scan thread only
    int m_detect_limit = DETECT_LIMIT;
    std::atomic<int> m_hid_state{0};
    QMap<QString, void *> m_probe_sessions; // serial scan thread only: open probe sessions by port
    std::atomic<int> m_collect_sleeps{0};

    static UartProbe *s_instance;
    static std::mutex s_instance_lock;
};

// Thread functions: fetch the singleton and run its scan.
void UartScanfHandle(void *arg);
void HidScanfHandle(void *arg);
