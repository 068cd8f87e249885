/*
 * Connects UART sessions to named FIFOs in BuffManage. add_session initialises a UartSession,
 * connects its message, time-out and error signals directly to on_msg, on_timeout and on_err,
 * opens a FIFO handle, and only then registers the session and handle under m_lock. Each event
 * becomes one record built by make_record and is written through the session's handle. Callers
 * read whole records by session or handle, or only a message's payload through _read_payload.
 * Removal first takes a session out of the shared list and map, so every later lookup, including
 * an event arriving late, treats it as unknown.
 */
#include "transport/communication.h"
#include "transport/queuedcall.h"

#include <QCoreApplication>
#include <QDebug>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/buffmanage.h"
#include "transport/tracelog.h"
#include "transport/uartsession.h"

namespace {
const char kModulePath[] = "../K3720_Headset_Upgrade/User/Module/communication";

// 115200 baud, 8 data bits, no parity, one stop bit, no flow control, both directions.
const UartCfgStruct kSessionCfg = {115200, 8, 0, 1, 0, 3};

// Records read for their payload go through a buffer of this size; longer
// records are passed over.
constexpr int kPayloadReadBufferBytes = 1024;

// Upper bound for a cross-thread session hand-over; the hub object's thread
// (the application's main thread) normally answers at once.
constexpr int kHandoverTimeoutMs = 5000;

// A plain cast with no check. Each caller in this file first found the pointer in m_sessions.
UartSession *as_session(void *Session)
{
    return static_cast<UartSession *>(Session);
}

// The vector is zero-filled, so the name field is NUL-padded. A null payload or len <= 0 gives a
// zero length and a 73-byte record. Example: name "COM3" with 5 payload bytes gives 78 bytes, with
// name bytes 0–3, zeros up to 63, kind at 64, cmd at 68, 5 at 69, and the payload at 73–77.
std::vector<char> make_record(const QString &com_name, int32_t kind, char cmd, const char *payload, int len)
{
    const int32_t payload_len = (payload != nullptr && len > 0) ? len : 0;
    std::vector<char> record(static_cast<size_t>(COMM_RECORD_HEADER_SIZE + payload_len), '\0');
    char *p = record.data();
    const QByteArray name = com_name.toUtf8().left(COMM_RECORD_NAME_SIZE - 1);
    std::memcpy(p, name.constData(), static_cast<size_t>(name.size()));
    // memcpy stores the integers in native byte order without needing aligned addresses, since the
    // length field at offset 69 is unaligned.
    std::memcpy(p + COMM_RECORD_KIND_OFFSET, &kind, sizeof(kind));
    p[COMM_RECORD_CMD_OFFSET] = cmd;
    std::memcpy(p + COMM_RECORD_LEN_OFFSET, &payload_len, sizeof(payload_len));
    if (payload_len > 0)
        std::memcpy(p + COMM_RECORD_HEADER_SIZE, payload, static_cast<size_t>(payload_len));
    return record;
}
} // namespace

// Rejects a negative length and a length beyond the bytes present. With len 78, a length field of
// 5 parses but 6 does not. Extra bytes after the payload are accepted and ignored.
bool comm_record_parse(const char *buf, int len, st_comm_record &out)
{
    if (buf == nullptr || len < COMM_RECORD_HEADER_SIZE)
        return false;
    int32_t payload_len = 0;
    std::memcpy(&payload_len, buf + COMM_RECORD_LEN_OFFSET, sizeof(payload_len));
    if (payload_len < 0 || payload_len > len - COMM_RECORD_HEADER_SIZE)
        return false;
    // qstrnlen stops at 64 bytes, so a name field with no NUL cannot run into the kind field.
    out.com_name = QString::fromUtf8(buf, static_cast<int>(qstrnlen(buf, COMM_RECORD_NAME_SIZE)));
    std::memcpy(&out.kind, buf + COMM_RECORD_KIND_OFFSET, sizeof(out.kind));
    out.cmd = buf[COMM_RECORD_CMD_OFFSET];
    out.payload = QByteArray(buf + COMM_RECORD_HEADER_SIZE, payload_len);
    return true;
}

Communication *Communication::s_instance = nullptr;
std::mutex Communication::s_instance_lock;

Communication *Communication::get_instance()
{
    std::lock_guard<std::mutex> locker(s_instance_lock);
    if (s_instance == nullptr) {
        s_instance = new Communication();
        // The hub object answers cross-thread hand-overs, so it lives on the
        // application's main thread whichever thread asked first.
        QCoreApplication *app = QCoreApplication::instance();
        if (app != nullptr && s_instance->thread() != app->thread())
            s_instance->moveToThread(app->thread());
    }
    return s_instance;
}

Communication::Communication()
    : QThread(nullptr)
{
    // This uses the default connection. When the signal is emitted on the object's own thread, the
    // slot runs inside emit, which lets it fill the reference arguments before emit returns.
    connect(this, SIGNAL(signal_add_session(QString,QString,bool,bool&,void*&)),
            this, SLOT(slot_add_session(QString,QString,bool,bool&,void*&)));
}

Communication::~Communication() = default;

bool Communication::_session_known(void *Session)
{
    std::lock_guard<std::mutex> locker(m_lock);
    return Session != nullptr && m_sessions.contains(Session);
}

long Communication::_fifo_of(void *Session, bool &found)
{
    std::lock_guard<std::mutex> locker(m_lock);
    found = Session != nullptr && m_sessions.contains(Session);
    return found ? m_fifos.value(Session, 0) : 0;
}

// Returns nullptr when port initialisation or FIFO opening fails, and the session is destroyed in
// either case. Only after the FIFO failure has the port been initialised, so only that path calls
// deinit before delete.
void *Communication::add_session(QString DevCom, QString FifoName, bool SwitchProcTag)
{
    UartSession *session = new UartSession(DevCom, SwitchProcTag);
    UartCfgStruct cfg = kSessionCfg;
    if (session->init(cfg) != 0) {
        BREVANT_TRACE(kModulePath, QStringLiteral("Communication Session Init failed"));
        BREVANT_TRACE(kModulePath, QStringLiteral("delete"));
        delete session;
        return nullptr;
    }
    // Direct connections make the hub's slots run on the thread that emits. That is the session's
    // thread, not the hub object's main thread.
    connect(session, SIGNAL(uartsession_signal_ask_timeout(void*)), this, SLOT(on_timeout(void*)),
            Qt::DirectConnection);
    connect(session, SIGNAL(uartsession_signal_on_err(void*)), this, SLOT(on_err(void*)), Qt::DirectConnection);
    connect(session, SIGNAL(uartsession_signal_on_msg(char,char*,int,void*)), this,
            SLOT(on_msg(char,char*,int,void*)), Qt::DirectConnection);
    const long handle = BuffManage::get_instance()->open(FifoName, BuffManage::EM_OPEN_TYPE_DEFAULT);
    if (handle == 0) {
        session->deinit();
        delete session;
        return nullptr;
    }
    // Registration comes last, so an event emitted before this point finds no FIFO in _fifo_of and
    // is dropped.
    std::lock_guard<std::mutex> locker(m_lock);
    m_fifos.insert(session, handle);
    m_sessions.append(session);
    return session;
}

void *Communication::add_session_multithread(QString DevCom, QString FifoName, bool SwitchProcTag)
{
    bool ok = false;
    void *session = nullptr;
    // On the hub's own thread the slot runs inside emit, so session is already filled when emit
    // returns.
    if (QThread::currentThread() == thread()) {
        emit signal_add_session(DevCom, FifoName, SwitchProcTag, ok, session);
        return session;
    }
    // References cannot travel through a queued signal: hand the job to the
    // hub object's thread and wait for it, with a bound. A job that finishes
    // after the caller gave up removes its session again.
    struct Handover {
        std::mutex lock;
        std::condition_variable done_cond;
        bool done = false;
        bool abandoned = false;
        void *result = nullptr;
    };
    // The shared state outlives whichever side finishes first, so a job that runs after the caller
    // timed out still has valid state to inspect.
    auto handover = std::make_shared<Handover>();
    transport::queued_call(this, [this, handover, DevCom, FifoName, SwitchProcTag]() {
        {
            std::lock_guard<std::mutex> guard(handover->lock);
            if (handover->abandoned)
                return;
        }
        bool job_ok = false;
        void *job_session = nullptr;
        emit signal_add_session(DevCom, FifoName, SwitchProcTag, job_ok, job_session);
        std::unique_lock<std::mutex> guard(handover->lock);
        // The caller gave up while the session was being created, so the new session is removed
        // again rather than leaked.
        if (handover->abandoned) {
            guard.unlock();
            if (job_session != nullptr)
                del_session(job_session);
            return;
        }
        handover->result = job_session;
        handover->done = true;
        handover->done_cond.notify_all();
    });

    std::unique_lock<std::mutex> guard(handover->lock);
    // The predicate form also covers a job that finished before waiting began. On time-out it is
    // still evaluated under the lock.
    const bool done = handover->done_cond.wait_for(guard, std::chrono::milliseconds(kHandoverTimeoutMs),
                                                   [&handover] { return handover->done; });
    if (!done) {
        // The flag is set under the lock the job checks. The job therefore either published done
        // first, which makes wait_for return true, or will see abandoned.
        handover->abandoned = true;
        BREVANT_TRACE(kModulePath, QStringLiteral("add session timeout: %1").arg(DevCom));
        return nullptr;
    }
    return handover->result;
}

// OkFlag only reports that the slot ran. Failure shows as a null pSession.
void Communication::slot_add_session(QString DevCom, QString FifoName, bool SwitchProcTag, bool &OkFlag,
                                     void *&pSession)
{
    OkFlag = false;
    pSession = add_session(DevCom, FifoName, SwitchProcTag);
    OkFlag = true;
}

// Only one thread can take a given session out of the list and map. A concurrent caller gets index
// -1 and returns.
void Communication::_remove_session(void *Session)
{
    int left = 0;
    long handle = 0;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        const int index = m_sessions.indexOf(Session);
        if (index < 0) {
            // Removed by another thread meanwhile.
            qDebug("test deinit");
            return;
        }
        handle = m_fifos.take(Session);
        m_sessions.removeAt(index);
        left = m_sessions.size();
    }
    UartSession *session = as_session(Session);
    // An event already inside a handler finds the session gone and is dropped;
    // after this no more events reach the hub.
    disconnect(session, SIGNAL(uartsession_signal_ask_timeout(void*)), this, SLOT(on_timeout(void*)));
    disconnect(session, SIGNAL(uartsession_signal_on_err(void*)), this, SLOT(on_err(void*)));
    disconnect(session, SIGNAL(uartsession_signal_on_msg(char,char*,int,void*)), this,
               SLOT(on_msg(char,char*,int,void*)));
    // BuffManage::close waits for calls still using the handle before freeing it.
    BuffManage::get_instance()->close(handle);
    BREVANT_TRACE(kModulePath, QStringLiteral("delete"));
    QThread *owner = session->thread();
    // An owner thread that has finished runs no event loop, so deleteLater would never fire there
    // and the session is deleted directly.
    const bool on_owner_thread = owner == QThread::currentThread() || owner == nullptr || owner->isFinished();
    if (!on_owner_thread) {
        // The port and timer may only be torn down on their own thread.
        session->deleteLater();
        BREVANT_TRACE(kModulePath, QStringLiteral("delete later"));
    } else if (session->isUnpacking()) {
        session->delete_self_later();
        BREVANT_TRACE(kModulePath, QStringLiteral("delete later"));
    } else {
        delete session;
    }
    qDebug("Session:%p deleted,%d", Session, left);
}

// The lock is released before _remove_session, which looks the pointer up again, so a session
// removed meanwhile is simply skipped.
void Communication::del_session(QString DevCom)
{
    void *found = nullptr;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        if (m_sessions.isEmpty())
            return;
        for (void *candidate : qAsConst(m_sessions)) {
            if (*as_session(candidate)->get_comname() == DevCom) {
                found = candidate;
                break;
            }
        }
    }
    if (found == nullptr) {
        qDebug("test deinit");
        return;
    }
    _remove_session(found);
}

void Communication::del_session(void *Session)
{
    {
        std::lock_guard<std::mutex> locker(m_lock);
        if (m_sessions.isEmpty())
            return;
    }
    _remove_session(Session);
}

void Communication::del_sessions(QList<void *> Sessions)
{
    for (void *session : qAsConst(Sessions))
        del_session(session);
}

int Communication::write(char Cmd, char *data, int len, void *Session, int timeout_ms)
{
    // A pointer that is not (or no longer) a session is refused rather than used.
    if (!_session_known(Session)) {
        BREVANT_TRACE(kModulePath, QStringLiteral("communication write bad param"));
        return -1;
    }
    return as_session(Session)->write(Cmd, data, len, timeout_ms);
}

int Communication::write(char *data, int len, void *Session, int timeout_ms)
{
    if (!_session_known(Session)) {
        BREVANT_TRACE(kModulePath, QStringLiteral("communication write bad param"));
        return -1;
    }
    return as_session(Session)->write(data, len, timeout_ms);
}

// Returns one whole record, 0 when none is new, and -1 for an unknown session or a record longer
// than len.
int Communication::read(char *buf, int len, int timeout_ms, void *Session)
{
    bool found = false;
    const long handle = _fifo_of(Session, found);
    if (!found)
        return -1;
    return BuffManage::get_instance()->read(handle, buf, len, timeout_ms);
}

int Communication::read(char *buf, int len, int timeout_ms, long handle)
{
    return BuffManage::get_instance()->read(handle, buf, len, timeout_ms);
}

// Reads into a 1024-byte stack buffer. A 0 or -1 from read is passed straight through. A payload
// longer than len is cut: a 10-byte payload with len 4 copies 4 bytes, returns 4, and the other 6
// bytes are gone because the record was already consumed.
int Communication::_read_payload(char *dst, int len, char *Cmd, int timeout_ms, void *Session)
{
    if (dst == nullptr || len < 0)
        return -1;
    char record[kPayloadReadBufferBytes];
    const int n = read(record, sizeof(record), timeout_ms, Session);
    if (n <= 0)
        return n;
    st_comm_record parsed;
    // Time-out and port-error records are consumed here too and reported only as -1.
    if (!comm_record_parse(record, n, parsed) || parsed.kind != CommRecordMessage)
        return -1;
    if (Cmd != nullptr)
        *Cmd = parsed.cmd;
    const int count = qMin(parsed.payload.size(), len);
    if (count > 0)
        std::memcpy(dst, parsed.payload.constData(), static_cast<size_t>(count));
    return count;
}

int Communication::read(char *dst, int len, char &Cmd, int timeout_ms, void *Session)
{
    return _read_payload(dst, len, &Cmd, timeout_ms, Session);
}

// Clears the session's HUP flag on every call, then reads like the Cmd overload but discards the
// command byte.
int Communication::read_raw(char *dst, int len, int timeout_ms, void *Session)
{
    if (_session_known(Session))
        as_session(Session)->set_use_hup_flag(false);
    return _read_payload(dst, len, nullptr, timeout_ms, Session);
}

long Communication::open_fifo(QString name)
{
    return BuffManage::get_instance()->open(name, BuffManage::EM_OPEN_TYPE_DEFAULT);
}

int Communication::close_fifo(long handle)
{
    return BuffManage::get_instance()->close(handle);
}

// Configuration calls on an unknown pointer do nothing, return false, or return an empty name.
void Communication::set_timeout(int ms, void *Session)
{
    if (_session_known(Session))
        as_session(Session)->timeout(ms);
}

bool Communication::set_baudrate(int rate, void *Session)
{
    return _session_known(Session) && as_session(Session)->set_baudrate(rate);
}

void Communication::set_debug_msg(bool write_dump, bool read_dump, void *Session)
{
    if (_session_known(Session))
        as_session(Session)->set_debug_msg(write_dump, read_dump);
}

QString Communication::get_com_name(void *Session)
{
    return _session_known(Session) ? *as_session(Session)->get_comname() : QString();
}

void Communication::screen_print(QString text)
{
    emit signal_on_screen_print(text);
}

// Record size is 73 plus the payload length. BuffManage returns -1 for a handle that has been
// closed, and the record is then only logged.
void Communication::_write_record(void *Session, int32_t kind, char cmd, const char *payload, int len)
{
    bool found = false;
    const long handle = _fifo_of(Session, found);
    if (!found)
        return; // the session was removed while its event was on the way
    std::vector<char> record = make_record(*as_session(Session)->get_comname(), kind, cmd, payload, len);
    const int size = static_cast<int>(record.size());
    if (BuffManage::get_instance()->write(handle, record.data(), size) < 0)
        qDebug("fifo write err! record of %d bytes lost", size);
}

void Communication::on_msg(char Cmd, char *pPayLoad, int Len, void *Session)
{
    qCDebug(lcWire, "On Msg");
    _write_record(Session, CommRecordMessage, Cmd, pPayLoad, Len);
}

void Communication::on_timeout(void *Session)
{
    qDebug("On Timeout");
    _write_record(Session, CommRecordTimeout, 0, nullptr, 0);
}

void Communication::on_err(void *Session)
{
    qDebug("On Err");
    _write_record(Session, CommRecordPortError, 0, nullptr, 0);
}
