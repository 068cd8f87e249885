/*
 * Wraps a pseudo-terminal pair: the master end is this side, kept non-blocking, and the slave path
 * is what the program opens. open creates the pair in raw mode at 115200 baud, read_some drains
 * the master in chunks, queue and flush carry outgoing bytes across short or blocked writes, and
 * line_settings reads the speed and framing the program set on the slave. close releases both ends
 * and drops unsent bytes; open calls it first, so reopening gives a fresh terminal and path.
 */
#include "pty_port.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <termios.h>
#include <unistd.h>

namespace unitsim {

namespace {

constexpr size_t kReadChunkBytes = 65536;

struct SpeedEntry {
    speed_t code;
    int baud;
};

// Speeds above 230400 are listed only where the termios header defines them; baud_of returns 0 for
// any code not listed.
const SpeedEntry kSpeeds[] = {
    {B1200, 1200},     {B2400, 2400},   {B4800, 4800},   {B9600, 9600},
    {B19200, 19200},   {B38400, 38400}, {B57600, 57600}, {B115200, 115200},
    {B230400, 230400},
#ifdef B460800
    {B460800, 460800},
#endif
#ifdef B921600
    {B921600, 921600},
#endif
#ifdef B1000000
    {B1000000, 1000000},
#endif
#ifdef B2000000
    {B2000000, 2000000},
#endif
};

int baud_of(speed_t code)
{
    for (const auto &e : kSpeeds) {
        if (e.code == code)
            return e.baud;
    }
    return 0;
}

bool set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

PtyPort::~PtyPort()
{
    close();
}

bool PtyPort::open(std::string *error)
{
    close();
    char name[PATH_MAX] = {};
    struct termios tio;
    std::memset(&tio, 0, sizeof(tio));
    // Raw mode passes bytes unchanged, with no echo, line editing or CR/NL translation; CLOCAL
    // makes the line ignore modem control signals.
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tio.c_cflag |= CREAD | CLOCAL;
    if (openpty(&m_master, &m_slave, name, &tio, nullptr) != 0) {
        if (error)
            *error = std::string("openpty: ") + std::strerror(errno);
        m_master = m_slave = -1;
        return false;
    }
    // The slave end stays open here, and line_settings reads the program's settings through it.
    if (!set_nonblocking(m_master) || fcntl(m_master, F_SETFD, FD_CLOEXEC) != 0
        || fcntl(m_slave, F_SETFD, FD_CLOEXEC) != 0) {
        if (error)
            *error = std::string("fcntl: ") + std::strerror(errno);
        close();
        return false;
    }
    m_path = name;
    return true;
}

void PtyPort::close()
{
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
    m_master = m_slave = -1;
    m_pending.clear();
}

LineSettings PtyPort::line_settings() const
{
    LineSettings line;
    struct termios tio;
    if (m_slave < 0 || tcgetattr(m_slave, &tio) != 0)
        return line;
    line.baud = baud_of(cfgetospeed(&tio));
    // 8N1 means eight data bits, no parity and one stop bit.
    line.eight_n_one = (tio.c_cflag & CSIZE) == CS8 && !(tio.c_cflag & PARENB) && !(tio.c_cflag & CSTOPB);
    return line;
}

long PtyPort::read_some(std::vector<uint8_t> *out)
{
    out->resize(kReadChunkBytes);
    const ssize_t n = ::read(m_master, out->data(), out->size());
    if (n < 0) {
        out->clear();
        // Would-block and interrupted reads give 0 like an empty read, so only other errors return
        // -1.
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    }
    out->resize(static_cast<size_t>(n));
    return static_cast<long>(n);
}

void PtyPort::queue(const std::vector<uint8_t> &bytes)
{
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
}

bool PtyPort::flush()
{
    while (!m_pending.empty()) {
        const ssize_t n = ::write(m_master, m_pending.data(), m_pending.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // True when everything was written or the master would block, the rest staying queued
            // for the next call; false only on other write errors.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + n);
    }
    return true;
}

}  // namespace unitsim
