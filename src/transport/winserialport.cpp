/*
 * Implements a serial port and a COM port list over the Windows communications API. open() takes
 * the device exclusively for overlapped I/O and creates two manual-reset events, one for the
 * receive wait and one shared by reads and writes. It then sets zero-wait reads, applies the line
 * settings and arms a WaitCommEvent whose event a QWinEventNotifier watches. Each wake-up collects
 * the wait, reads the driver dry into m_buffer, re-arms and reads once more, emitting readyRead
 * when bytes were added; read() and readAll() hand bytes out of m_buffer. Any device failure goes
 * through _fail(), which latches m_failed so that errorOccurred fires once and later calls fail
 * until the next open().
 */
#include "transport/winserialport.h"

#include <QDebug>
#include <QSet>
#include <QWinEventNotifier>
#include <algorithm>

#include <windows.h>
#include <setupapi.h>
#include <devguid.h>

namespace {
// One read call takes at most this much; the loop reads until the driver is empty.
constexpr DWORD kReadChunkBytes = 4096;
// A write is given the time its bytes need at the line speed (ten bit times
// per byte for 8N1) twice over, plus this margin for the driver and USB.
constexpr qint64 kWriteMarginMs = 1000;
// The start bit, eight data bits and one stop bit of 8N1.
constexpr qint64 kBitsPerByte = 10;
constexpr wchar_t kSerialCommKey[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";
// Both detects and builds device paths, so "\\.\COM3" is kept as it is and "COM3" becomes
// "\\.\COM3".
const QLatin1String kDevicePrefix("\\\\.\\");

QString from_wide(const wchar_t *text) { return QString::fromWCharArray(text); }

// The error a failed Win32 call on an open port means for its owner.
WinSerialPort::SerialPortError open_error(DWORD code)
{
    // With share mode 0, a port another process holds fails with ERROR_ACCESS_DENIED and becomes
    // PermissionError; any unlisted code becomes OpenError.
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return WinSerialPort::DeviceNotFoundError;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return WinSerialPort::PermissionError;
    default:
        return WinSerialPort::OpenError;
    }
}
} // namespace

// Heap state that exists only while the port is open. WaitCommEvent writes event_mask and wait_ov
// after it returns, so both must outlive the pending wait; io_ov is shared by reads and writes, so
// only one of them can be in flight.
struct WinSerialPort::Handles
{
    HANDLE port = INVALID_HANDLE_VALUE;
    OVERLAPPED wait_ov{};
    OVERLAPPED io_ov{};
    DWORD event_mask = 0;
};

WinSerialPort::WinSerialPort(QObject *parent) : QObject(parent) {}

WinSerialPort::~WinSerialPort() { close(); }

QString WinSerialPort::device_path(const QString &name)
{
    return name.startsWith(kDevicePrefix) ? name : kDevicePrefix + name;
}

void WinSerialPort::setPortName(const QString &name) { m_name = name; }

bool WinSerialPort::setBaudRate(qint32 rate, Directions)
{
    // A setter stores its value even when the port is closed and returns true; open() applies it.
    // While open it applies at once and returns false if the driver rejects it, keeping the stored
    // value.
    if (rate <= 0)
        return false;
    m_baud = rate;
    return !isOpen() || _apply_settings();
}

bool WinSerialPort::setDataBits(DataBits bits)
{
    m_data_bits = bits;
    return !isOpen() || _apply_settings();
}

bool WinSerialPort::setParity(Parity parity)
{
    m_parity = parity;
    return !isOpen() || _apply_settings();
}

bool WinSerialPort::setStopBits(StopBits bits)
{
    m_stop_bits = bits;
    return !isOpen() || _apply_settings();
}

bool WinSerialPort::setFlowControl(FlowControl flow)
{
    m_flow = flow;
    return !isOpen() || _apply_settings();
}

// m_h is null before the first open() and after close().
bool WinSerialPort::isOpen() const { return m_h && m_h->port != INVALID_HANDLE_VALUE; }

void WinSerialPort::_set_error(SerialPortError code)
{
    m_error = code;
}

bool WinSerialPort::_apply_settings()
{
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    // Reading the current state first keeps every DCB field set nowhere below, such as the
    // XON/XOFF characters, at the driver's value.
    if (!GetCommState(m_h->port, &dcb)) {
        _set_error(UnsupportedOperationError);
        return false;
    }
    dcb.BaudRate = static_cast<DWORD>(m_baud);
    dcb.ByteSize = static_cast<BYTE>(m_data_bits);
    dcb.fBinary = TRUE;
    // With fAbortOnError off, a line error does not halt reads and writes until the error is
    // cleared.
    dcb.fAbortOnError = FALSE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    switch (m_parity) {
    case EvenParity: dcb.Parity = EVENPARITY; break;
    case OddParity: dcb.Parity = ODDPARITY; break;
    case SpaceParity: dcb.Parity = SPACEPARITY; break;
    case MarkParity: dcb.Parity = MARKPARITY; break;
    default: dcb.Parity = NOPARITY; break;
    }
    // Parity checking is on for every mode except NoParity.
    dcb.fParity = m_parity == NoParity ? FALSE : TRUE;
    dcb.StopBits = m_stop_bits == TwoStop ? TWOSTOPBITS
                   : m_stop_bits == OneAndHalfStop ? ONE5STOPBITS : ONESTOPBIT;
    dcb.fOutxCtsFlow = m_flow == HardwareControl;
    // Without hardware flow control, RTS is simply held asserted, as DTR is below.
    dcb.fRtsControl = m_flow == HardwareControl ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fOutX = m_flow == SoftwareControl;
    dcb.fInX = m_flow == SoftwareControl;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    if (!SetCommState(m_h->port, &dcb)) {
        _set_error(UnsupportedOperationError);
        return false;
    }
    return true;
}

bool WinSerialPort::open(QIODevice::OpenMode mode)
{
    if (isOpen()) {
        _set_error(OpenError);
        return false;
    }
    // Only read-write opening is supported; read-only or write-only is refused before the device
    // is touched.
    if ((mode & QIODevice::ReadWrite) != QIODevice::ReadWrite) {
        _set_error(UnsupportedOperationError);
        return false;
    }
    auto h = std::make_unique<Handles>();
    const std::wstring path = device_path(m_name).toStdWString();
    h->port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    if (h->port == INVALID_HANDLE_VALUE) {
        _set_error(open_error(GetLastError()));
        return false;
    }
    // These are manual-reset events: each stays signalled until ResetEvent, so the notifier and
    // WaitForSingleObject both see it.
    h->wait_ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    h->io_ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // m_h is stored before the remaining steps, so close() can release the handle and whichever
    // events exist if a step fails.
    m_h = std::move(h);
    m_failed = false;
    m_buffer.clear();
    // Reads return at once with what the driver holds, however little.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!m_h->wait_ov.hEvent || !m_h->io_ov.hEvent || !SetCommTimeouts(m_h->port, &timeouts) ||
        !SetCommMask(m_h->port, EV_RXCHAR) || !_apply_settings()) {
        // Keeps the specific error _apply_settings set, and reports OpenError for the other failed
        // calls.
        const SerialPortError code = m_error == NoError ? OpenError : m_error;
        close();
        _set_error(code);
        return false;
    }
    // The notifier is created only once setup has succeeded; it fires on this object's thread when
    // the wait's event becomes signalled.
    m_notifier = new QWinEventNotifier(m_h->wait_ov.hEvent, this);
    connect(m_notifier, &QWinEventNotifier::activated, this, [this] { _on_wait_signalled(); });
    m_error = NoError;
    if (!_arm_wait()) {
        close();
        _set_error(OpenError);
        return false;
    }
    return true;
}

void WinSerialPort::close()
{
    if (!m_h)
        return;
    // The notifier goes first, so no wake-up arrives for an event that is about to be closed.
    if (m_notifier) {
        m_notifier->setEnabled(false);
        delete m_notifier;
        m_notifier = nullptr;
    }
    if (m_h->port != INVALID_HANDLE_VALUE) {
        // Ends the pending wait; its completion is collected before the
        // OVERLAPPED it writes to goes away.
        CancelIo(m_h->port);
        if (m_wait_pending) {
            DWORD ignored = 0;
            GetOverlappedResult(m_h->port, &m_h->wait_ov, &ignored, TRUE);
        }
        CloseHandle(m_h->port);
    }
    if (m_h->wait_ov.hEvent)
        CloseHandle(m_h->wait_ov.hEvent);
    if (m_h->io_ov.hEvent)
        CloseHandle(m_h->io_ov.hEvent);
    // m_failed is left as it is; open() clears it.
    m_h.reset();
    m_wait_pending = false;
    m_buffer.clear();
}

void WinSerialPort::_fail(SerialPortError code)
{
    // Only the first failure is reported; later failures are ignored until open() clears the
    // latch.
    if (m_failed)
        return;
    qDebug("WinSerialPort %s: failed, error %d, system error %lu", qPrintable(m_name), int(code),
           static_cast<unsigned long>(GetLastError()));
    m_failed = true;
    _set_error(code);
    emit errorOccurred(code);
}

bool WinSerialPort::_arm_wait()
{
    // Returns true without doing anything while a wait is pending or after a failure, so repeated
    // calls never stack up waits.
    if (m_wait_pending || m_failed)
        return true;
    // Clearing the event first stops an earlier signal from waking the notifier for this new wait.
    ResetEvent(m_h->wait_ov.hEvent);
    m_h->event_mask = 0;
    if (WaitCommEvent(m_h->port, &m_h->event_mask, &m_h->wait_ov)) {
        // Completed at once: the event stays set and the notifier fires.
        SetEvent(m_h->wait_ov.hEvent);
        m_wait_pending = false;
        return true;
    }
    if (GetLastError() != ERROR_IO_PENDING)
        return false;
    m_wait_pending = true;
    return true;
}

bool WinSerialPort::_drain()
{
    char chunk[kReadChunkBytes];
    for (;;) {
        DWORD got = 0;
        // The io event is manual-reset and shared with write(), so it is cleared before each read.
        ResetEvent(m_h->io_ov.hEvent);
        BOOL done = ReadFile(m_h->port, chunk, kReadChunkBytes, &got, &m_h->io_ov);
        if (!done) {
            // A purge ends a read in progress (Wine's driver does so): the
            // device is there, there is just nothing to read now.
            if (GetLastError() == ERROR_OPERATION_ABORTED)
                return true;
            if (GetLastError() != ERROR_IO_PENDING)
                return false;
            // The time-outs should make reads return at once; a driver that
            // keeps a read pending with nothing to give (Wine's does) has
            // it cancelled: what it read before the cancel still counts.
            if (WaitForSingleObject(m_h->io_ov.hEvent, 0) != WAIT_OBJECT_0)
                CancelIoEx(m_h->port, &m_h->io_ov); // the read only, not the pending wait
            if (!GetOverlappedResult(m_h->port, &m_h->io_ov, &got, TRUE)
                && GetLastError() != ERROR_OPERATION_ABORTED)
                return false;
        }
        // A read that returns nothing means the driver is empty. For example, 5000 waiting bytes
        // are read as 4096, then 904, then 0.
        if (got == 0)
            return true;
        m_buffer.append(chunk, static_cast<int>(got));
    }
}

void WinSerialPort::_on_wait_signalled()
{
    if (!isOpen() || m_failed)
        return;
    bool wait_ok = true;
    if (m_wait_pending) {
        DWORD ignored = 0;
        // Passing FALSE polls: it never blocks the notifier's thread.
        if (GetOverlappedResult(m_h->port, &m_h->wait_ov, &ignored, FALSE)) {
            m_wait_pending = false;
        } else if (GetLastError() == ERROR_IO_INCOMPLETE) {
            // A wake-up for a wait that polled use already collected and
            // armed again: nothing ended, but reading costs nothing.
        } else if (GetLastError() == ERROR_OPERATION_ABORTED) {
            // A purge or a new line setting ends the wait (Wine's driver
            // does so); the device is still there, so wait again. A device
            // that is gone fails the read below.
            m_wait_pending = false;
        } else {
            wait_ok = false;
            m_wait_pending = false;
        }
    }
    // A pending wait owns its event and will set it on completion; otherwise the event is cleared
    // so the notifier does not fire again for a wake-up already handled.
    if (!m_wait_pending)
        ResetEvent(m_h->wait_ov.hEvent);
    // Only bytes added by this wake-up lead to readyRead.
    const int before = m_buffer.size();
    if (!wait_ok || !_drain()) {
        _fail(ResourceError);
        return;
    }
    if (!_arm_wait()) {
        _fail(ResourceError);
        return;
    }
    // Bytes that arrived between the read and the new wait would wake
    // nobody: read once more now that the wait is armed.
    if (!_drain()) {
        _fail(ResourceError);
        return;
    }
    if (m_buffer.size() > before)
        emit readyRead();
}

bool WinSerialPort::waitForReadyRead(int msecs)
{
    if (!isOpen() || m_failed) {
        _set_error(m_failed ? ResourceError : NotOpenError);
        return false;
    }
    // Bytes already buffered before the call do not count; only new bytes make the result true.
    const int before = m_buffer.size();
    if (!_drain()) {
        _fail(ResourceError);
        return false;
    }
    if (m_buffer.size() > before)
        return true;
    if (!_arm_wait()) {
        _fail(ResourceError);
        return false;
    }
    // A negative argument becomes 0, which makes the call a single poll.
    const DWORD waited = WaitForSingleObject(m_h->wait_ov.hEvent, static_cast<DWORD>(std::max(msecs, 0)));
    if (waited == WAIT_OBJECT_0) {
        // Handles the wait as the notifier would: it collects the wait, reads, re-arms, and may
        // emit readyRead.
        _on_wait_signalled();
        if (m_failed)
            return false;
        if (m_buffer.size() > before)
            return true;
    }
    // The driver may have bytes its event did not announce.
    if (!_drain()) {
        _fail(ResourceError);
        return false;
    }
    if (m_buffer.size() > before)
        return true;
    _set_error(TimeoutError);
    return false;
}

qint64 WinSerialPort::write(const QByteArray &data)
{
    if (!isOpen() || m_failed) {
        _set_error(m_failed ? ResourceError : NotOpenError);
        return -1;
    }
    if (data.isEmpty())
        return 0;
    // For example, 64 bytes at 9600 baud need 64*10*1000/9600 = 66 ms, so the bound is 2*66+1000 =
    // 1132 ms.
    const qint64 line_ms = data.size() * kBitsPerByte * 1000 / std::max<qint32>(m_baud, 1);
    const DWORD bound_ms = static_cast<DWORD>(2 * line_ms + kWriteMarginMs);
    DWORD written = 0;
    ResetEvent(m_h->io_ov.hEvent);
    BOOL done = WriteFile(m_h->port, data.constData(), static_cast<DWORD>(data.size()), &written, &m_h->io_ov);
    if (!done) {
        if (GetLastError() != ERROR_IO_PENDING) {
            _fail(WriteError);
            return -1;
        }
        if (WaitForSingleObject(m_h->io_ov.hEvent, bound_ms) != WAIT_OBJECT_0) {
            // The blocking GetOverlappedResult waits for the cancelled write to finish, so io_ov
            // is free again before the port is marked failed.
            CancelIoEx(m_h->port, &m_h->io_ov);
            GetOverlappedResult(m_h->port, &m_h->io_ov, &written, TRUE);
            _fail(WriteError);
            return -1;
        }
        if (!GetOverlappedResult(m_h->port, &m_h->io_ov, &written, FALSE)) {
            _fail(WriteError);
            return -1;
        }
    }
    return static_cast<qint64>(written);
}

QByteArray WinSerialPort::read(qint64 max_size)
{
    // The driver is read only when the buffer cannot satisfy the request. After a failure, what is
    // already buffered is still handed out.
    if (isOpen() && !m_failed && m_buffer.size() < max_size && !_drain())
        _fail(ResourceError);
    // For example, a request for 10 bytes with 4 buffered returns those 4 and leaves the buffer
    // empty.
    const int n = static_cast<int>(std::min<qint64>(max_size, m_buffer.size()));
    const QByteArray out = m_buffer.left(n);
    m_buffer.remove(0, n);
    return out;
}

QByteArray WinSerialPort::readAll()
{
    if (isOpen() && !m_failed && !_drain())
        _fail(ResourceError);
    QByteArray out;
    // The swap hands over the bytes without a copy and leaves m_buffer empty.
    out.swap(m_buffer);
    return out;
}

bool WinSerialPort::clear(Directions directions)
{
    if (!isOpen())
        return false;
    DWORD flags = 0;
    if (directions & Input) {
        flags |= PURGE_RXCLEAR;
        // Clearing input also drops bytes already read into m_buffer, not only those still in the
        // driver.
        m_buffer.clear();
    }
    if (directions & Output)
        flags |= PURGE_TXCLEAR;
    // A purge can abort the pending wait; _on_wait_signalled treats that abort as a reason to wait
    // again.
    return PurgeComm(m_h->port, flags) != 0;
}

namespace {
QString registry_string(HKEY key, const wchar_t *value)
{
    wchar_t text[256] = {};
    // The buffer starts zeroed and one character is held back, so the text stays terminated even
    // if the stored value is not.
    DWORD size = sizeof(text) - sizeof(wchar_t);
    DWORD type = 0;
    // A missing value, or one that is not a string, gives an empty name, which the COM test below
    // then skips.
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE *>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return QString();
    return from_wide(text);
}

// The ports class of SetupAPI: each present device's port name and description.
QList<WinSerialPortInfo> setupapi_ports()
{
    QList<WinSerialPortInfo> ports;
    // DIGCF_PRESENT limits the list to devices attached now.
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return ports;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        const QString name = registry_string(key, L"PortName");
        RegCloseKey(key);
        // Devices of the ports class whose names do not start with COM, such as printer ports, are
        // left out.
        if (!name.startsWith(QLatin1String("COM")))
            continue;
        wchar_t desc[256] = {};
        // If the description cannot be read, the zeroed buffer gives an empty description.
        SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_DEVICEDESC, nullptr, reinterpret_cast<BYTE *>(desc),
                                          sizeof(desc) - sizeof(wchar_t), nullptr);
        ports.append(WinSerialPortInfo(name, from_wide(desc)));
    }
    SetupDiDestroyDeviceInfoList(set);
    return ports;
}

// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM: device name -> port name.
QList<WinSerialPortInfo> serialcomm_ports()
{
    QList<WinSerialPortInfo> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return ports;
    for (DWORD i = 0;; ++i) {
        wchar_t device[256] = {};
        wchar_t port[256] = {};
        // The value-name length counts characters and the data size counts bytes; each holds back
        // one character for a terminator.
        DWORD device_len = 255;
        DWORD port_size = sizeof(port) - sizeof(wchar_t);
        DWORD type = 0;
        const LONG rc = RegEnumValueW(key, i, device, &device_len, nullptr, &type, reinterpret_cast<BYTE *>(port),
                                      &port_size);
        // The loop ends at the first index that does not succeed, which includes the end of the
        // list.
        if (rc != ERROR_SUCCESS)
            break;
        if (type == REG_SZ)
            ports.append(WinSerialPortInfo(from_wide(port), from_wide(device)));
    }
    RegCloseKey(key);
    return ports;
}
} // namespace

QList<WinSerialPortInfo> WinSerialPortInfo::availablePorts()
{
    // SetupAPI entries come first, so on a duplicate name the described entry wins. For example,
    // COM3 in both lists keeps its SetupAPI description, while COM7 found only in SERIALCOMM is
    // appended with its device name as the description.
    QList<WinSerialPortInfo> ports = setupapi_ports();
    QSet<QString> named;
    for (const WinSerialPortInfo &p : ports)
        named.insert(p.portName());
    for (const WinSerialPortInfo &p : serialcomm_ports()) {
        if (!named.contains(p.portName())) {
            named.insert(p.portName());
            ports.append(p);
        }
    }
    return ports;
}
