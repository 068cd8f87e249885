/*
 * Wraps one serial line for the upgrade. open configures the Uart once at 115200 8N1 and creates
 * the HUP framer, send loops until every byte is written, and the receive paths read without
 * blocking and sleep in wait_input between reads. Every wait is bounded by its deadline and by the
 * optional stop flag, and each sleep is counted in the optional idle counter. close keeps the Uart
 * object so the same line can be reopened, while release frees both the Uart and the framer. open
 * must succeed before any send or receive can.
 */
#include "upgrade/upgport.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstring>

#include "transport/hup.h"
#include "transport/uart.h"
#include "upgrade/upglog.h"

namespace {
constexpr int kBaudRate = 115200;
constexpr int kDataBits = 8;
constexpr int kNoParity = 0;
constexpr int kOneStop = 1;
constexpr int kNoFlowControl = 0;
constexpr int kAllDirections = 3;
constexpr int kOpenReadWrite = 3;
// A write that takes no byte is retried after a 2 ms pump; ten in a row, about 20 ms without
// progress, fail the send.
constexpr int kMaxZeroWrites = 10;
constexpr int kReadChunkBytes = 1024;
// Pause between polls when nothing arrived, so that waits do not spin.
constexpr int kIdlePollMs = 2;
// Longest wait on the port's readiness before a stop request is looked at.
constexpr int kStopCheckMs = 50;
} // namespace

UpgPort::UpgPort(QString name, const std::atomic_bool *stop, std::atomic<int> *idleSleeps)
    : m_com_name(std::move(name)), m_stop(stop), m_idle_sleeps(idleSleeps),
      m_rx_payload(std::make_unique<databuf>())
{
}

UpgPort::~UpgPort()
{
    release();
}

bool UpgPort::open()
{
    // The Uart is created and configured only when absent, so reopening after close reuses its
    // configuration.
    if (!m_uart) {
        m_uart = new Uart(m_com_name, nullptr);
        UartCfgStruct cfg{kBaudRate, kDataBits, kNoParity, kOneStop, kNoFlowControl, kAllDirections};
        if (m_uart->uart_init(&cfg) == -1) {
            UPG_LOG << "uart init err!";
            release();
            return false;
        }
    }
    if (m_uart->uart_open(kOpenReadWrite, false) == -1) {
        UPG_LOG << "uart open err";
        release();
        return false;
    }
    if (!m_hup)
        m_hup = new Hup(true);
    m_uart->uart_set_debug_msg(false, false);
    return true;
}

void UpgPort::close()
{
    if (m_uart)
        m_uart->uart_close();
}

void UpgPort::release()
{
    if (m_uart) {
        if (m_uart->uart_isopen())
            m_uart->uart_close();
        delete m_uart;
        m_uart = nullptr;
    }
    delete m_hup;
    m_hup = nullptr;
}

bool UpgPort::is_open() const
{
    return m_uart && m_uart->uart_isopen();
}

void UpgPort::count_sleep()
{
    if (m_idle_sleeps)
        m_idle_sleeps->fetch_add(1, std::memory_order_relaxed);
}

bool UpgPort::send(char *buf, int len)
{
    // Nothing to write counts as success, even with a null buffer or no port.
    if (len < 1)
        return true;
    if (!m_uart || !buf)
        return false;
    int done = 0;
    int zero_writes = 0;
    while (done < len) {
        const int n = m_uart->uart_write(buf + done, len - done);
        if (n == -1)
            return false;
        if (n == 0) {
            if (++zero_writes >= kMaxZeroWrites) {
                UPG_LOG << "send data timeout";
                return false;
            }
            pump_events(kIdlePollMs);
            continue;
        }
        done += n;
    }
    return true;
}

bool UpgPort::send_frame(char cmd, char *data, int len)
{
    // Payloads longer than one HUP frame can carry are refused before packing.
    if (!m_hup || len < 0 || len > HUP_MAX_PAYLOAD)
        return false;
    auto frame = std::make_unique<packegebuf>();
    const int n = m_hup->hup_pack(cmd, data, static_cast<unsigned short>(len), frame.get());
    if (n < 0)
        return false;
    return send(frame->buf, n);
}

bool UpgPort::recv_frame(char *cmd, char *buf, int buf_len, unsigned short *len, int timeout_ms)
{
    if (!m_uart || !m_hup || !cmd || !len || (buf_len > 0 && !buf))
        return false;
    QDeadlineTimer deadline(timeout_ms);
    char chunk[kReadChunkBytes];
    while (!deadline.hasExpired() && !stop_requested()) {
        const int n = m_uart->uart_read(chunk, kReadChunkBytes);
        if (n == -1)
            return false;
        if (n == 0) {
            wait_input(deadline);
            continue;
        }
        // Bytes go to the framer one at a time across successive reads, so a frame split over
        // several reads completes on a later one.
        for (int i = 0; i < n; ++i) {
            char c = 0;
            unsigned short l = 0;
            if (m_hup->hup_unpack(chunk[i], &c, m_rx_payload.get(), &l) == Hup::UnpackFrame) {
                *cmd = c;
                *len = l;
                // The caller gets at most buf_len bytes while *len reports the full payload
                // length, so a truncated answer can be recognised.
                if (buf_len > 0)
                    std::memcpy(buf, m_rx_payload->buf, qMin<int>(l, buf_len));
                return true;
            }
        }
    }
    UPG_LOG << "recv hup cmd timeout";
    return false;
}

bool UpgPort::recv(char *buf, int len, unsigned short *got, int timeout_ms)
{
    if (!m_uart || !got)
        return false;
    QDeadlineTimer deadline(timeout_ms);
    // One read happens before the deadline is checked, so a zero timeout still returns bytes that
    // were already waiting.
    for (;;) {
        const int n = m_uart->uart_read(buf, len);
        if (n == -1)
            return false;
        if (n > 0) {
            *got = static_cast<unsigned short>(n);
            return true;
        }
        if (deadline.hasExpired() || stop_requested())
            return false;
        wait_input(deadline);
    }
}

bool UpgPort::set_baudrate(int rate)
{
    return m_uart && m_uart->uart_set_baudrate(rate);
}

void UpgPort::set_dump(bool write_dump, bool read_dump)
{
    if (m_uart)
        m_uart->uart_set_debug_msg(write_dump, read_dump);
}

void UpgPort::wait_input(const QDeadlineTimer &deadline)
{
    // Wakes as the answer's first bytes arrive instead of on a fixed tick;
    // never shorter than the old tick, so that counted polls keep their
    // length, and short enough to notice a stop request.
    count_sleep();
    // The sleep is clamped to 2 to 50 ms. With 500 ms left it waits 50 ms and then rechecks the
    // stop flag; with 1 ms left it still waits 2 ms.
    const int ms = static_cast<int>(qBound<qint64>(kIdlePollMs, deadline.remainingTime(), kStopCheckMs));
    if (m_uart->uart_wait_readable(ms) < 0)
        pump_events(kIdlePollMs);   // lets the port's queued error notice close it
}

void UpgPort::pump_events(int ms)
{
    count_sleep();
    // A short local loop instead of bare processEvents: it handles the port's
    // notifiers (so written bytes leave and read bytes arrive) and sleeps
    // when there is nothing to do.
    QEventLoop loop;
    // A zero or negative ms still runs the loop for 1 ms.
    QTimer::singleShot(qMax(ms, 1), &loop, &QEventLoop::quit);
    loop.exec();
}
