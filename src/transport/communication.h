#pragma once
#include <QList>
#include <QMap>
#include <QString>
#include <QThread>
#include <cstdint>
#include <mutex>

// Hub FIFO record, one per session event, returned whole by read(…, Session)
// and read(…, long handle):
//   offset 0   64 bytes  port name, UTF-8, NUL-terminated (at most 63 bytes)
//   offset 64   4 bytes  kind (EM_COMM_RECORD_KIND_t), native byte order
//   offset 68   1 byte   command byte (0 for raw data, errors and time-outs)
//   offset 69   4 bytes  payload length L, native byte order, unaligned
//   offset 73   L bytes  payload (messages only)
// Readers must pass a buffer of at least 73 + L bytes; a smaller one passes
// the record over with -1. comm_record_parse decodes one.
constexpr int COMM_RECORD_NAME_SIZE = 64;
constexpr int COMM_RECORD_KIND_OFFSET = 64;
constexpr int COMM_RECORD_CMD_OFFSET = 68;
constexpr int COMM_RECORD_LEN_OFFSET = 69;
constexpr int COMM_RECORD_HEADER_SIZE = 73;

enum EM_COMM_RECORD_KIND_t {
    CommRecordMessage = 0,
    CommRecordPortError = 1,
    CommRecordTimeout = 2,
};

struct st_comm_record
{
    QString com_name;
    int32_t kind = 0;
    char cmd = 0;
    QByteArray payload;
};

// Decodes a record of len bytes; false when it is shorter than its header or
// its length field says.
bool comm_record_parse(const char *buf, int len, st_comm_record &out);

// The single entry point for talking to units over serial ports by HUP.
// A caller adds a session per port and names a FIFO for it; it then writes
// commands through the hub and polls the FIFO (time-out 0) for the records of
// the session's events. Several sessions may share one FIFO name.
//
// A session is identified by the void* from add_session. The session, its
// port and its timer belong to the thread that added it, which must process
// events while it uses the session; event slots run on that thread. The
// session list and the FIFO map are shared by every thread and locked.
//
// Although a QThread (for its event-object role), the hub's thread is never
// started: every operation runs on the caller's thread.
class Communication : public QThread
{
    Q_OBJECT
public:
    static Communication *get_instance();

    void *add_session(QString DevCom, QString FifoName, bool SwitchProcTag);
    // Creates the session on the hub object's thread (the application's main
    // thread) and waits a bounded time for it; the session then belongs to
    // that thread.
    void *add_session_multithread(QString DevCom, QString FifoName, bool SwitchProcTag);
    void del_session(QString DevCom);
    void del_session(void *Session);
    void del_sessions(QList<void *> Sessions);

    int write(char Cmd, char *data, int len, void *Session, int timeout_ms);
    int write(char *data, int len, void *Session, int timeout_ms);

    int read(char *buf, int len, int timeout_ms, void *Session);
    int read(char *buf, int len, int timeout_ms, long handle);
    int read(char *dst, int len, char &Cmd, int timeout_ms, void *Session);
    int read_raw(char *dst, int len, int timeout_ms, void *Session);

    long open_fifo(QString name);
    int close_fifo(long handle);

    void set_timeout(int ms, void *Session);
    bool set_baudrate(int rate, void *Session);
    void set_debug_msg(bool write_dump, bool read_dump, void *Session);
    QString get_com_name(void *Session);
    void screen_print(QString text);

signals:
    void signal_on_screen_print(QString text);
    void signal_add_session(QString DevCom, QString FifoName, bool SwitchProcTag, bool &OkFlag, void *&pSession);

public slots:
    void on_msg(char Cmd, char *pPayLoad, int Len, void *Session);
    void on_timeout(void *Session);
    void on_err(void *Session);
    void slot_add_session(QString DevCom, QString FifoName, bool SwitchProcTag, bool &OkFlag, void *&pSession);

private:
    Communication();
    ~Communication() override;

    bool _session_known(void *Session);
    long _fifo_of(void *Session, bool &found);
    void _write_record(void *Session, int32_t kind, char cmd, const char *payload, int len);
    void _remove_session(void *Session);
    int _read_payload(char *dst, int len, char *Cmd, int timeout_ms, void *Session);

    // std::mutex rather than QMutex: the thread checker sees its ordering.
    std::mutex m_lock; // guards m_sessions and m_fifos
    QList<void *> m_sessions;
    QMap<void *, long> m_fifos;

    static Communication *s_instance;
    static std::mutex s_instance_lock;
};
