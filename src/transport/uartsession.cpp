/*
 * Combines a Uart, a Hup framer and a repeating answer timer into one request-and-answer channel.
 * write frames a command with Hup, or sends raw bytes, under a mutex. On the session's own thread
 * it writes directly; from another thread it posts the bytes through queued_call. Either way, a
 * nonzero timeout starts the timer. Incoming chunks are passed on whole or unpacked byte by byte,
 * and each complete frame stops the timer and emits uartsession_signal_on_msg.
 */
#include "transport/uartsession.h"
#include "transport/queuedcall.h"

#include <QDebug>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace {
constexpr int kOpenReadWrite = 3; // QIODevice::ReadWrite
} // namespace

UartSession::UartSession(QString port, bool SwitchProcTag, QObject *parent)
    : QObject(parent),
      m_com(new Uart(port, nullptr)),
      m_name(port),
      m_timer(new QTimer(nullptr)),
      m_hup(new Hup(SwitchProcTag)),
      m_frame(new packegebuf)
{
    m_timer->stop();
    m_timer->setSingleShot(false);
}

UartSession::~UartSession()
{
    // deinit runs first, so the links are cut and the port closed before the Uart and timer are
    // deleted.
    deinit();
    delete m_com;
    m_com = nullptr;
    delete m_timer;
    m_timer = nullptr;
    delete m_hup;
    m_hup = nullptr;
}

int UartSession::init(UartCfgStruct &cfg)
{
    if (m_inited.load()) {
        qDebug("Already Inited");
        return -1;
    }
    if (m_com == nullptr) {
        qDebug("_pCom is NULL!");
        return -1;
    }
    // The port opens read-write in event-driven mode, so bytes arrive through
    // uart_signal_ready_read. If init or open fails, no links are made and the session stays
    // uninitialised.
    if (m_com->uart_init(&cfg) != 0 || m_com->uart_open(kOpenReadWrite, true) != 0) {
        qDebug("Init err!");
        return -1;
    }
    connect(m_timer, SIGNAL(timeout()), this, SLOT(session_slot_ask_timeout()));
    connect(m_com, SIGNAL(uart_signal_ready_read(QByteArray&)), this, SLOT(session_slot_ready_read(QByteArray&)));
    connect(m_com, SIGNAL(uart_signal_on_err()), this, SLOT(session_slot_on_err()));
    // With the default connection type, a signal_start_timer emitted on another thread runs
    // slot_start_timer queued on the session's thread.
    connect(this, SIGNAL(signal_start_timer(int)), this, SLOT(slot_start_timer(int)));
    m_inited.store(true);
    return 0;
}

void UartSession::deinit()
{
    if (!m_inited.load()) {
        qDebug("Not Inited");
        return;
    }
    if (m_com == nullptr) {
        qDebug("_pCom is NULL!");
        return;
    }
    disconnect(m_timer, SIGNAL(timeout()), this, SLOT(session_slot_ask_timeout()));
    disconnect(m_com, SIGNAL(uart_signal_ready_read(QByteArray&)), this, SLOT(session_slot_ready_read(QByteArray&)));
    disconnect(m_com, SIGNAL(uart_signal_on_err()), this, SLOT(session_slot_on_err()));
    disconnect(this, SIGNAL(signal_start_timer(int)), this, SLOT(slot_start_timer(int)));
    m_timer->stop();
    m_com->uart_close();
    m_inited.store(false);
}

int UartSession::write(char cmd, char *data, int len, int timeout_ms)
{
    // A length outside the 16-bit payload range would be cut short on the
    // wire; refuse it instead of sending a different frame.
    if (m_hup == nullptr || m_com == nullptr || m_timer == nullptr || len < 0 || len > HUP_MAX_PAYLOAD) {
        qDebug("bad param");
        return -1;
    }
    std::lock_guard<std::mutex> locker(m_write_lock);
    // hup_pack returns len + 6, so the largest payload of 65534 gives a 65540-byte frame. The
    // frame is built in the one m_frame buffer, hence the lock.
    const int frame_len = m_hup->hup_pack(cmd, data, static_cast<unsigned short>(len), m_frame.get());
    if (frame_len <= 0) {
        qDebug("write err");
        return -1;
    }
    return _send(m_frame->buf, frame_len, timeout_ms, true);
}

int UartSession::write(char *data, int len, int timeout_ms)
{
    if (m_hup == nullptr || m_com == nullptr || m_timer == nullptr) {
        qDebug("bad param");
        return -1;
    }
    std::lock_guard<std::mutex> locker(m_write_lock);
    // Raw mode: the bytes go unframed, and _send marks the session so that answers are passed on
    // unparsed as well.
    return _send(data, len, timeout_ms, false);
}

int UartSession::_send(char *bytes, int len, int timeout_ms, bool hup_mode)
{
    if (QThread::currentThread() != thread())
        return _send_from_other_thread(bytes, len, timeout_ms, hup_mode);
    if (m_com->uart_write(bytes, len) < 0) {
        qDebug("write err");
        return -1;
    }
    if (timeout_ms != 0)
        emit signal_start_timer(timeout_ms);
    // The mode is stored right after the write. Answers are handled on this same thread, so none
    // is handled between the two steps.
    m_use_hup.storeRelease(hup_mode ? 1 : 0);
    return len;
}

int UartSession::_send_from_other_thread(char *bytes, int len, int timeout_ms, bool hup_mode)
{
    // The port may only be used on its own thread: the bytes travel there as
    // a queued call, behind anything queued before them, and the answer
    // timer starts after them.
    if (!m_inited.load() || bytes == nullptr || len <= 0) {
        qDebug("write err");
        return -1;
    }
    // The lambda carries its own copy, so the caller may reuse its buffer at once. len is returned
    // once the call is posted; a later write failure is only logged.
    const QByteArray copy(bytes, len);
    m_use_hup.storeRelease(hup_mode ? 1 : 0);
    transport::queued_call(this, [this, copy, timeout_ms]() {
        QByteArray out = copy;
        if (m_com->uart_write(out.data(), out.size()) < 0) {
            qDebug("write err");
            return;
        }
        if (timeout_ms != 0)
            slot_start_timer(timeout_ms);
    });
    return len;
}

void UartSession::timeout(int ms)
{
    if (m_timer == nullptr)
        return;
    // A timer can only be started on its own thread.
    if (QThread::currentThread() == thread())
        m_timer->start(ms);
    else
        emit signal_start_timer(ms);
}

bool UartSession::isUnpacking()
{
    return m_unpacking.loadAcquire() != 0;
}

void UartSession::delete_self_later()
{
    // Only sets a flag; the deletion happens at the end of the next session_slot_ready_read.
    m_delete_later.storeRelease(1);
}

const QString *UartSession::get_comname()
{
    return &m_name;
}

bool UartSession::set_baudrate(int rate)
{
    return m_com != nullptr && m_com->uart_set_baudrate(rate);
}

void UartSession::set_debug_msg(bool write_dump, bool read_dump)
{
    if (m_com != nullptr)
        m_com->uart_set_debug_msg(write_dump, read_dump);
}

void UartSession::set_use_hup_flag(bool use_hup)
{
    m_use_hup.storeRelease(use_hup ? 1 : 0);
}

void UartSession::session_slot_ask_timeout()
{
    qDebug().noquote() << QString::fromUtf8("串口超时:%1").arg(m_name);
    // The timer repeats, so it is stopped here; otherwise the signal would fire again every
    // interval.
    m_timer->stop();
    emit uartsession_signal_ask_timeout(this);
}

void UartSession::_unpack_chunk(const QByteArray &data)
{
    // The payload buffer belongs to this call: a receiver may re-enter the
    // event loop during the emission.
    std::unique_ptr<databuf> payload(new databuf);
    char cmd = 0;
    unsigned short len = 0;
    // A chunk may hold the end of one frame, several frames, or the start of one; Hup keeps the
    // partial state between chunks.
    for (const char byte : data) {
        const int r = m_hup->hup_unpack(byte, &cmd, payload.get(), &len);
        if (r == Hup::UnpackError) {
            qDebug().noquote() << QString::fromUtf8("错误的HUP包");
        } else if (r == Hup::UnpackFrame) {
            m_timer->stop();
            // The payload pointer points into this call's buffer and stays valid only until this
            // call returns.
            emit uartsession_signal_on_msg(cmd, payload->buf, len, this);
        }
    }
}

void UartSession::session_slot_ready_read(QByteArray &data)
{
    // Set while the chunk is handled; isUnpacking reports it to other threads.
    m_unpacking.storeRelease(1);
    // In raw mode the whole chunk becomes one message with command 0.
    if (m_use_hup.loadAcquire() == 0) {
        m_timer->stop();
        emit uartsession_signal_on_msg(0, data.data(), data.size(), this);
    } else {
        _unpack_chunk(data);
    }
    m_unpacking.storeRelease(0);
    if (m_delete_later.loadAcquire() != 0) {
        // We are inside the port's own read notification: the session (and
        // with it the port) goes when control is back in the event loop.
        qDebug("deleted this");
        m_delete_later.storeRelease(0);
        deleteLater();
    }
}

void UartSession::session_slot_on_err()
{
    qDebug("UartSession On Err");
    m_timer->stop();
    emit uartsession_signal_on_err(this);
}

void UartSession::slot_start_timer(int ms)
{
    m_timer->start(ms);
}

void uartsession_wait_for_event(const QVector<UartSession *> &sessions, int ms)
{
    // Blocks in a nested event loop until any listed session emits a message, an answer timeout or
    // an error, or until ms pass. With no sessions it just waits ms. The links to loop go away
    // when loop is destroyed at return.
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    for (UartSession *session : sessions) {
        QObject::connect(session, &UartSession::uartsession_signal_on_msg, &loop, &QEventLoop::quit,
                         Qt::DirectConnection);
        QObject::connect(session, &UartSession::uartsession_signal_ask_timeout, &loop, &QEventLoop::quit,
                         Qt::DirectConnection);
        QObject::connect(session, &UartSession::uartsession_signal_on_err, &loop, &QEventLoop::quit,
                         Qt::DirectConnection);
    }
    limit.start(ms);
    loop.exec();
}
