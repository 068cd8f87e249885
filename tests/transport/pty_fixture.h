#pragma once
// Pseudo-terminal stand-in for a USB serial unit, and a log collector.
// The class under test opens the slave path like a serial port; the test plays
// the unit on the master side. The slave descriptor from openpty stays open in
// the test so the terminal settings the program chose can be read back.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "support/logcapture.h"

class PtyUnit
{
public:
    PtyUnit()
    {
        char name[128] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            return;
        // A USB serial adapter does not echo or edit lines.
        termios tio{};
        ::tcgetattr(m_slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_slave, TCSANOW, &tio);
        m_path = QString::fromLocal8Bit(name);
    }
    ~PtyUnit()
    {
        closeMaster();
        if (m_slave >= 0)
            ::close(m_slave);
    }
    PtyUnit(const PtyUnit &) = delete;
    PtyUnit &operator=(const PtyUnit &) = delete;

    bool ok() const { return m_master >= 0 && !m_path.isEmpty(); }
    QString path() const { return m_path; }
    int masterFd() const { return m_master; }

    bool send(const QByteArray &bytes)
    {
        return m_master >= 0 && ::write(m_master, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // Everything the program wrote that arrives within wait_ms (a hang guard,
    // not a measurement); stops early once at least `want` bytes are in.
    QByteArray receive(int want, int wait_ms = 5000)
    {
        QByteArray got;
        const int step_ms = 20;
        for (int waited = 0; m_master >= 0 && waited < wait_ms && got.size() < want; waited += step_ms) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, step_ms) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(m_master, buf, sizeof(buf));
            if (n > 0)
                got.append(buf, int(n));
        }
        return got;
    }

    // Bytes the program wrote so far, without waiting.
    QByteArray drain()
    {
        QByteArray got;
        for (;;) {
            pollfd p{m_master, POLLIN, 0};
            if (m_master < 0 || ::poll(&p, 1, 0) <= 0)
                return got;
            char buf[4096];
            const ssize_t n = ::read(m_master, buf, sizeof(buf));
            if (n <= 0)
                return got;
            got.append(buf, int(n));
        }
    }

    // Bytes sent by the unit that the program has not read from the terminal yet.
    int pendingToProgram() const
    {
        int n = 0;
        if (m_slave < 0 || ::ioctl(m_slave, FIONREAD, &n) != 0)
            return -1;
        return n;
    }

    // The baud rate the program set on the terminal.
    speed_t baud() const
    {
        termios tio{};
        if (m_slave < 0 || ::tcgetattr(m_slave, &tio) != 0)
            return speed_t(0);
        return ::cfgetospeed(&tio);
    }

    // Unplug: the program's side hangs up.
    void closeMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_path;
};

// Collects every log message of the process (any thread) while it lives;
// warnings still reach the terminal.
struct LogCapture : testsupport::LogCapture {
    LogCapture() : testsupport::LogCapture(Echo::Warnings) {}
};
