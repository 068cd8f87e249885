/*
 * Wraps one SerialPort for the transport. uart_init stores the settings once, and uart_open opens
 * the port. When event-driven, uart_open also wires readyRead to uart_slot_ready_read, and it
 * always routes errorOccurred through a queued connection to _on_port_error. _on_port_error passes
 * only device-loss errors to uart_slot_on_err, which closes the port and emits uart_signal_on_err.
 * uart_close cuts both links and drops pending input before closing.
 */
#include "transport/uart.h"

#include <QDebug>
#include <cstring>

#include "transport/portaccess.h"
#include "transport/portlist.h"

namespace {
// Errors after which the device is gone or unusable; anything else (a refused
// setting, for example) leaves the open port as it is.
bool is_port_loss(SerialPort::SerialPortError code)
{
    switch (code) {
    case SerialPort::DeviceNotFoundError:
    case SerialPort::PermissionError:
    case SerialPort::ResourceError:
    case SerialPort::ReadError:
    case SerialPort::WriteError:
        return true;
    default:
        return false;
    }
}

int register_error_type()
{
    return qRegisterMetaType<SerialPort::SerialPortError>("SerialPort::SerialPortError");
}
} // namespace

Uart::Uart(QString const &name, QObject *parent)
    : QObject(parent), m_name(name)
{
    // Registers the error enum once per process, so errorOccurred can be delivered through the
    // queued connection that uart_open makes.
    static const int error_type = register_error_type();
    Q_UNUSED(error_type);
    _log("Uart Construct! port:%s");
}

Uart::~Uart()
{
    uart_close();
    _log("Uart Disconstruct! port:%s");
}

void Uart::_log(const char *text)
{
    // Every %s in the text becomes the port name; other printf markers stay as written.
    qDebug().noquote() << QString::fromUtf8(text).replace(QLatin1String("%s"), m_name);
}

void Uart::_apply_cfg(const UartCfgStruct &cfg)
{
    // Setter results are not checked: QSerialPort applies them on open.
    m_port.setPortName(m_name);
    m_port.setBaudRate(cfg.baud_rate, static_cast<SerialPort::Directions>(cfg.directions));
    m_port.setDataBits(static_cast<SerialPort::DataBits>(cfg.data_bits));
    m_port.setParity(static_cast<SerialPort::Parity>(cfg.parity));
    m_port.setStopBits(static_cast<SerialPort::StopBits>(cfg.stop_bits));
    m_port.setFlowControl(static_cast<SerialPort::FlowControl>(cfg.flow_control));
}

int Uart::uart_init(UartCfgStruct *cfg)
{
    if (cfg == nullptr) {
        qDebug("uart init failed!  bad parm!!");
        return -1;
    }
    // A second uart_init is refused; later settings go through uart_set_cfg_info, which reapplies
    // them without this check.
    if (m_inited) {
        qDebug("uart init failed!  already inited!!");
        return -1;
    }
    _apply_cfg(*cfg);
    m_inited = true;
    return 0;
}

int Uart::uart_set_cfg_info(UartCfgStruct *cfg)
{
    if (cfg == nullptr) {
        qDebug("uart_set_cfg_info failed!  bad parm!!");
        return -1;
    }
    _apply_cfg(*cfg);
    return 0;
}

bool Uart::uart_set_baudrate(int rate)
{
    qDebug("%d", rate);
    return m_port.setBaudRate(rate, SerialPort::AllDirections);
}

void Uart::_discard_pending_input()
{
    // Bytes already in the driver have not reached QSerialPort's buffer yet:
    // flush those as well as whatever the buffer holds.
    m_port.clear(SerialPort::Input);
    m_port.readAll();
}

int Uart::uart_open(int mode, bool event_driven)
{
    if (!m_inited) {
        _log("Uart Not init! port:%s");
        return -1;
    }
    if (m_port.isOpen()) {
        _log("Uart already open! port:%s");
        return -1;
    }
    if (!m_port.open(static_cast<QIODevice::OpenMode>(mode))) {
        _log("Uart Open failed! port:%s");
        // Only a permission error leads to the one-time explanation from portaccess; other open
        // failures are just logged.
        if (m_port.error() == SerialPort::PermissionError)
            port_report_permission_denied(m_name);
        return -1;
    }
    m_event_driven = event_driven;
    // In polled mode no readyRead link is made, so bytes wait in the buffer until uart_read takes
    // them.
    if (event_driven)
        m_ready_read_conn = connect(&m_port, SIGNAL(readyRead()), this, SLOT(uart_slot_ready_read()));
    // Queued: the port is closed from the handler, which must not happen
    // inside the port's own notification.
    m_error_conn = connect(&m_port, &SerialPort::errorOccurred, this, &Uart::_on_port_error,
                           Qt::QueuedConnection);
    // Bytes that arrived before the open are dropped, so reads see only what comes after it.
    _discard_pending_input();
    return 0;
}

void Uart::_on_port_error(SerialPort::SerialPortError code)
{
    // Repeated notifications of one loss arrive after the port is closed.
    if (!m_port.isOpen() || !is_port_loss(code))
        return;
    uart_slot_on_err(code);
}

int Uart::uart_close()
{
    if (!m_port.isOpen()) {
        _log("Uart not open! port:%s");
        return -1;
    }
    if (m_ready_read_conn)
        disconnect(m_ready_read_conn);
    if (m_error_conn)
        disconnect(m_error_conn);
    // Reset to empty connections, so the checks above stay false until a later uart_open links the
    // port again.
    m_ready_read_conn = QMetaObject::Connection();
    m_error_conn = QMetaObject::Connection();
    m_event_driven = false;
    _discard_pending_input();
    m_port.close();
    return 0;
}

int Uart::uart_write(char *buf, int len)
{
    if (buf == nullptr || len <= 0) {
        _log("uart_write Bad parm! port:%s");
        return -1;
    }
    if (!m_port.isOpen()) {
        _log("Uart not open! port:%s");
        return -1;
    }
    const QByteArray data(buf, len);
    // write only queues the bytes in the port object; n is the count accepted, and the bytes leave
    // when the owning thread processes events or waits.
    const qint64 n = m_port.write(data);
    if (n < 0) {
        _log("uart_write failed! port:%s");
        return -1;
    }
    if (m_write_dump)
        _dump("Write Success", data.constData(), data.size());
    return static_cast<int>(n);
}

int Uart::uart_read(char *dst, int len)
{
    if (dst == nullptr || len <= 0) {
        _log("uart_write Bad parm! port:%s");
        return -1;
    }
    if (!m_port.isOpen()) {
        _log("Uart not open! port:%s");
        return -1;
    }
    // Takes at most len bytes already buffered, without waiting; nothing buffered gives 0.
    const QByteArray data = m_port.read(len);
    if (m_read_dump && !data.isEmpty())
        _dump("Ready Read", data.constData(), data.size());
    if (!data.isEmpty())
        memcpy(dst, data.constData(), static_cast<size_t>(data.size()));
    return data.size();
}

int Uart::uart_wait_readable(int timeout_ms)
{
    if (!m_port.isOpen())
        return -1;
    // Buffered bytes answer at once: a 200 ms wait with 3 bytes pending returns 1 without waiting.
    if (m_port.bytesAvailable() > 0 || m_port.waitForReadyRead(timeout_ms))
        return 1;
    // A timeout is not a port failure: the error is cleared so the next wait starts clean.
    if (m_port.error() == SerialPort::TimeoutError) {
        m_port.clearError();
        return 0;
    }
    return -1;
}

bool Uart::uart_isopen()
{
    return m_port.isOpen();
}

void Uart::uart_set_debug_msg(bool write_dump, bool read_dump)
{
    m_write_dump = write_dump;
    m_read_dump = read_dump;
}

void Uart::uart_get_all_com(QStringList &list)
{
    list = portlist_all();
}

void Uart::_dump(const char *what, const char *data, int len)
{
    qDebug().noquote() << QStringLiteral("Uart %1 %2: size = %3").arg(m_name, QLatin1String(what)).arg(len);
    QString line;
    // Each byte becomes up to two lowercase hex digits and a space, without zero padding: 0x0A
    // prints as "a ".
    line.reserve(len * 3);
    for (int i = 0; i < len; ++i) {
        line += QString::number(static_cast<uint8_t>(data[i]), 16);
        line += QLatin1Char(' ');
    }
    qDebug().noquote() << line;
    qDebug("End Printf");
}

void Uart::uart_slot_ready_read()
{
    if (!m_port.isOpen()) {
        _log("Uart not open! port:%s");
        return;
    }
    // All pending bytes are taken as one chunk, so one notification gives at most one signal.
    QByteArray data = m_port.readAll();
    if (data.isEmpty())
        return;
    if (m_read_dump)
        _dump("Ready Read", data.constData(), data.size());
    emit uart_signal_ready_read(data);
}

void Uart::uart_slot_on_err(SerialPort::SerialPortError code)
{
    // NoError is ignored; for any other code the port is closed before the signal, so receivers
    // find it closed.
    if (code == SerialPort::NoError)
        return;
    qDebug().noquote() << QString::fromUtf8("串口断开连接或其它错误:%1 : %2").arg(m_name).arg(static_cast<int>(code));
    uart_close();
    emit uart_signal_on_err();
}
