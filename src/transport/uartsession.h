#pragma once
#include <QAtomicInt>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>
#include <atomic>
#include <memory>
#include <mutex>

#include "transport/hup.h"
#include "transport/uart.h"

class QTimer;

// One conversation with one unit over one serial port: owns the Uart (used
// event-driven), a Hup codec and an answer timer. Sends HUP frames or raw
// bytes and reports three kinds of event by signal: a message, an answer
// time-out, a port error. The Session argument of every event signal is the
// emitting session itself.
//
// The session, its port and its timer live in the thread that constructed the
// session; that thread must process events for bytes to move and for the
// timer to fire. A write from another thread is handed to the session's
// thread as a queued call (the port and the timer are only touched there);
// it then returns the byte count accepted for sending, and a later port
// failure is only logged.
//
// HUP mode follows the last write: a framed write turns it on, a raw write
// turns it off. It is consulted per received chunk.
class UartSession : public QObject
{
    Q_OBJECT
public:
    explicit UartSession(QString port, bool SwitchProcTag, QObject *parent = nullptr);
    ~UartSession() override;

    int init(UartCfgStruct &cfg);
    void deinit();

    // Framed write; returns the frame length or -1. A non-zero timeout_ms
    // (re)starts the answer timer.
    int write(char cmd, char *data, int len, int timeout_ms);
    // Raw write; returns the byte count or -1.
    int write(char *data, int len, int timeout_ms);

    // Starts the answer timer now, on the calling thread.
    void timeout(int ms);

    bool isUnpacking();
    // Deletes the session once the chunk being parsed is done.
    void delete_self_later();
    const QString *get_comname();
    bool set_baudrate(int rate);
    void set_debug_msg(bool write_dump, bool read_dump);
    void set_use_hup_flag(bool use_hup);

signals:
    void uartsession_signal_ask_timeout(void *Session);
    // pPayLoad is valid during the emission only; receivers copy what they keep.
    void uartsession_signal_on_msg(char Cmd, char *pPayLoad, int Len, void *Session);
    void uartsession_signal_on_err(void *Session);
    void signal_start_timer(int ms);

public slots:
    void session_slot_ask_timeout();
    void session_slot_ready_read(QByteArray &data);
    void session_slot_on_err();
    void slot_start_timer(int ms);

private:
    void _unpack_chunk(const QByteArray &data);
    int _send(char *bytes, int len, int timeout_ms, bool hup_mode);
    int _send_from_other_thread(char *bytes, int len, int timeout_ms, bool hup_mode);

    Uart *m_com = nullptr;
    QString m_name;
    QTimer *m_timer = nullptr;
    std::atomic<bool> m_inited{false};
    Hup *m_hup = nullptr;
    QAtomicInt m_use_hup{1};
    QAtomicInt m_unpacking{0};
    QAtomicInt m_delete_later{0};
    std::mutex m_write_lock; // guards the frame buffer
    std::unique_ptr<packegebuf> m_frame;
};

// A session's records are written by its own signals, on the thread that
// owns it, while that thread processes events. Sleeps in the calling
// thread's event dispatcher until one of the sessions reports (bytes from
// the port, its answer time-out, a port error) or ms pass: no polling tick
// while the unit is busy. The sessions must belong to the calling thread.
void uartsession_wait_for_event(const QVector<UartSession *> &sessions, int ms);
