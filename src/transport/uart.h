#pragma once
#include <QByteArray>
#include <QObject>
#include "transport/serialport.h"
#include <QString>
#include <QStringList>
#include <cstdint>

// Serial settings, each passed unchanged to the QSerialPort setter of the
// same meaning. Every caller uses {115200, 8, 0, 1, 0, 3}: 115200 baud 8N1,
// no flow control, both directions.
struct UartCfgStruct
{
    int32_t baud_rate;
    int32_t data_bits;
    int32_t parity;
    int32_t stop_bits;
    int32_t flow_control;
    int32_t directions;
};

// One serial port under a port name; knows nothing of framing.
//
// Event-driven use: uart_init, uart_open(3, true); every arrival of bytes on
// the owning thread's event loop becomes one uart_signal_ready_read with all
// bytes pending at that moment.
// Polled use: uart_init, uart_open(3, false), then uart_write / uart_read
// loops; the owner processes events so that written bytes leave.
//
// Not thread-safe: the port lives in the thread that created the Uart, and all
// calls and the event processing that moves bytes must happen on that thread.
// While open, a lost device (unplug, I/O error) reaches uart_slot_on_err,
// which closes the port and emits uart_signal_on_err.
//
// Results: 0 or a byte count for success, -1 for failure.
class Uart : public QObject
{
    Q_OBJECT
public:
    explicit Uart(QString const &name, QObject *parent = nullptr);
    ~Uart() override;

    int uart_init(UartCfgStruct *cfg);
    int uart_set_cfg_info(UartCfgStruct *cfg);
    bool uart_set_baudrate(int rate);
    // mode is a QIODevice open mode (3 = read-write).
    int uart_open(int mode, bool event_driven);
    int uart_close();
    int uart_write(char *buf, int len);
    int uart_read(char *dst, int len);
    // Polled use: blocks until bytes can be read or timeout_ms passed, moving
    // pending writes meanwhile. 1 bytes are waiting, 0 the time passed, -1
    // the port failed or is closed (its error notice is queued for the
    // owner's event processing).
    int uart_wait_readable(int timeout_ms);
    bool uart_isopen();
    void uart_set_debug_msg(bool write_dump, bool read_dump);

    // The serial ports worth probing, in QSerialPortInfo's order, followed by
    // the existing entries of BREVANT_EXTRA_PORTS (see transport/portlist.h).
    static void uart_get_all_com(QStringList &list);

signals:
    // The chunk is lent for the emission only; receivers copy what they keep.
    void uart_signal_ready_read(QByteArray &data);
    void uart_signal_on_err();

public slots:
    void uart_slot_ready_read();
    void uart_slot_on_err(SerialPort::SerialPortError code);

private:
    void _apply_cfg(const UartCfgStruct &cfg);
    void _discard_pending_input();
    void _dump(const char *what, const char *data, int len);
    void _on_port_error(SerialPort::SerialPortError code);
    void _log(const char *text);

    QString m_name;
    SerialPort m_port;
    bool m_inited = false;
    bool m_read_dump = true;
    bool m_write_dump = true;
    bool m_event_driven = false;
    QMetaObject::Connection m_ready_read_conn;
    QMetaObject::Connection m_error_conn;
};
