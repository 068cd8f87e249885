#pragma once
// The serial port of the Windows build.
//
// Why it exists: the Windows program is cross-built against a Qt made from
// the distribution's source packages, and Qt SerialPort's sources are not
// among those that can be had. This class gives, over the Win32
// communications API, exactly the part of QSerialPort / QSerialPortInfo that
// Uart and the port list use, with the same names, so that serialport.h can
// pick either at compile time. Linux and macOS keep QSerialPort.
//
// The subset:
//  - 8 data bits, no parity, one stop bit, no flow control; any line speed,
//    also while open (SetCommState);
//  - open read-write (a port opened by another process is a PermissionError,
//    a missing one DeviceNotFoundError);
//  - reads are overlapped: a pending WaitCommEvent(EV_RXCHAR) wakes a
//    QWinEventNotifier on the thread that owns the port, which reads
//    everything waiting and emits readyRead. Some drivers (Wine's among them)
//    report neither the event mask nor the queue count faithfully, so every
//    wake-up reads until the driver has nothing, whatever the event said;
//  - waitForReadyRead(ms) for polled use, bounded by its argument;
//  - write() hands the bytes to the driver and waits for them to be taken,
//    bounded by the time the bytes need at the line speed plus a margin;
//  - a device that goes away (read, write or wait failing) is one
//    errorOccurred(ResourceError); later calls fail until it is closed.
// Not thread-safe: one thread owns the port, as with QSerialPort.
#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>

class QWinEventNotifier;

class WinSerialPort : public QObject
{
    Q_OBJECT
public:
    enum Direction { Input = 1, Output = 2, AllDirections = Input | Output };
    Q_DECLARE_FLAGS(Directions, Direction)
    enum DataBits { Data5 = 5, Data6 = 6, Data7 = 7, Data8 = 8 };
    enum Parity { NoParity = 0, EvenParity = 2, OddParity = 3, SpaceParity = 4, MarkParity = 5 };
    enum StopBits { OneStop = 1, OneAndHalfStop = 3, TwoStop = 2 };
    enum FlowControl { NoFlowControl, HardwareControl, SoftwareControl };
    enum SerialPortError {
        NoError,
        DeviceNotFoundError,
        PermissionError,
        OpenError,
        ParityError,
        FramingError,
        BreakConditionError,
        WriteError,
        ReadError,
        ResourceError,
        UnsupportedOperationError,
        UnknownError,
        TimeoutError,
        NotOpenError
    };
    Q_ENUM(SerialPortError)

    explicit WinSerialPort(QObject *parent = nullptr);
    ~WinSerialPort() override;

    void setPortName(const QString &name);
    QString portName() const { return m_name; }
    bool setBaudRate(qint32 rate, Directions directions = AllDirections);
    bool setDataBits(DataBits bits);
    bool setParity(Parity parity);
    bool setStopBits(StopBits bits);
    bool setFlowControl(FlowControl flow);

    bool open(QIODevice::OpenMode mode);
    void close();
    bool isOpen() const;

    qint64 write(const QByteArray &data);
    QByteArray read(qint64 max_size);
    QByteArray readAll();
    qint64 bytesAvailable() const { return m_buffer.size(); }
    bool waitForReadyRead(int msecs);
    bool clear(Directions directions = AllDirections);

    SerialPortError error() const { return m_error; }
    void clearError() { m_error = NoError; }

    // "\\.\COM12" for "COM12": the form CreateFile needs for every port
    // number; a name that already is a device path is kept.
    static QString device_path(const QString &name);

signals:
    void readyRead();
    void errorOccurred(WinSerialPort::SerialPortError error);

private:
    struct Handles;
    bool _apply_settings();
    bool _arm_wait();
    // Reads everything the driver holds into m_buffer; false when the port failed.
    bool _drain();
    void _on_wait_signalled();
    void _fail(SerialPortError code);
    void _set_error(SerialPortError code);

    QString m_name;
    qint32 m_baud = 9600;
    DataBits m_data_bits = Data8;
    Parity m_parity = NoParity;
    StopBits m_stop_bits = OneStop;
    FlowControl m_flow = NoFlowControl;
    SerialPortError m_error = NoError;
    QByteArray m_buffer;
    std::unique_ptr<Handles> m_h;
    QWinEventNotifier *m_notifier = nullptr;
    bool m_wait_pending = false;
    bool m_failed = false;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(WinSerialPort::Directions)

// One port of the machine, as QSerialPortInfo describes it.
class WinSerialPortInfo
{
public:
    WinSerialPortInfo(const QString &name, const QString &description)
        : m_name(name), m_description(description) {}
    QString portName() const { return m_name; }
    QString description() const { return m_description; }

    // Every COM port the system knows: the ports class of SetupAPI (with the
    // device's description), then the SERIALCOMM registry key's ports that
    // SetupAPI did not name (described by their device name there).
    static QList<WinSerialPortInfo> availablePorts();

private:
    QString m_name;
    QString m_description;
};
