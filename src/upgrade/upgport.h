#pragma once
#include <QString>

#include <atomic>
#include <memory>

class Hup;
class Uart;
class QDeadlineTimer;
struct databuf;

// The unit's serial port as the upgrade engine uses it: opened by the thread
// that talks over it (115200 baud 8N1, polled), HUP frames and bare bytes
// out, one answer frame or whatever bytes arrived in, each wait bounded by
// its own time limit and by a stop request. Waits sleep on the port until
// bytes come instead of polling on a tick. The engine holds one; the
// identification of a unit uses one on its own.
class UpgPort
{
public:
    // stop (optional) ends every wait at once once set; idleSleeps
    // (optional) counts the sleeps of the waits.
    explicit UpgPort(QString name, const std::atomic_bool *stop = nullptr, std::atomic<int> *idleSleeps = nullptr);
    ~UpgPort();
    UpgPort(const UpgPort &) = delete;
    UpgPort &operator=(const UpgPort &) = delete;

    const QString &name() const { return m_com_name; }

    // Configures (once) and opens the port; logs "uart init err!" or "uart
    // open err" and releases the port object on failure.
    bool open();
    // Closes the port and keeps the port object (a hand-over of the line).
    void close();
    // Closes the port and frees the port object and the framer.
    void release();
    bool is_open() const;

    // Writes every byte; "send data timeout" after ten writes that took none.
    bool send(char *buf, int len);
    bool send_frame(char cmd, char *data, int len);
    // One whole answer frame within timeout_ms: its command in *cmd, its
    // payload's length in *len, at most buf_len payload bytes copied to buf.
    // Logs "recv hup cmd timeout" when none came.
    bool recv_frame(char *cmd, char *buf, int buf_len, unsigned short *len, int timeout_ms);
    // Whatever bytes arrived (at most len) within timeout_ms.
    bool recv(char *buf, int len, unsigned short *got, int timeout_ms);
    bool set_baudrate(int rate);
    void set_dump(bool write_dump, bool read_dump);

    // Processes this thread's events for at most ms milliseconds, sleeping
    // while nothing happens.
    void pump_events(int ms);

private:
    bool stop_requested() const { return m_stop && m_stop->load(std::memory_order_relaxed); }
    void count_sleep();
    // Waits until the port has bytes to read, at most until deadline (at
    // least one poll tick, at most a stop-check interval).
    void wait_input(const QDeadlineTimer &deadline);

    QString m_com_name;   // opens every log line (UPG_LOG)
    const std::atomic_bool *m_stop;
    std::atomic<int> *m_idle_sleeps;
    Uart *m_uart = nullptr;
    Hup *m_hup = nullptr;
    std::unique_ptr<databuf> m_rx_payload;
};
