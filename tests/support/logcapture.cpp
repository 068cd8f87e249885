#include "logcapture.h"

#include <QRegularExpression>
#include <atomic>
#include <mutex>

namespace testsupport {

namespace {
std::mutex g_lock;
QStringList g_lines;
// The handler found when the capture was installed, and what it still gets.
std::atomic<QtMessageHandler> g_previous{nullptr};
std::atomic<int> g_echo{0};

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_lines << message;
    }
    const auto echo = static_cast<LogCapture::Echo>(g_echo.load());
    const QtMessageHandler previous = g_previous.load();
    const bool pass = echo == LogCapture::Echo::All || (echo == LogCapture::Echo::Warnings && type != QtDebugMsg);
    if (pass && previous != nullptr)
        previous(type, context, message);
}

// Installs the capture; returns the handler it replaced (the capture's own
// when it was installed already, which keeps the first one's previous).
QtMessageHandler installHandler(LogCapture::Echo echo)
{
    // Read here, not in the handler: other threads may change the environment.
    if (qEnvironmentVariableIsSet("BREVANT_TEST_VERBOSE"))
        echo = LogCapture::Echo::All;
    g_echo = static_cast<int>(echo);
    const QtMessageHandler replaced = qInstallMessageHandler(handler);
    if (replaced != handler)
        g_previous = replaced;
    return replaced;
}

// An element-wise copy: an implicitly shared copy would let the reading
// thread and a logging thread touch one reference count.
QStringList unshared(const QStringList &in)
{
    QStringList out;
    out.reserve(in.size());
    for (const QString &line : in)
        out.append(QString(line.constData(), line.size()));
    return out;
}
}  // namespace

LogCapture::LogCapture(Echo echo)
{
    m_restoreEcho = g_echo.load();
    clear();
    m_restore = installHandler(echo);
}

LogCapture::~LogCapture()
{
    g_echo = m_restoreEcho;
    if (m_restore != handler)
        qInstallMessageHandler(m_restore);
}

void LogCapture::install(Echo echo)
{
    installHandler(echo);
}

void LogCapture::uninstall()
{
    const QtMessageHandler current = qInstallMessageHandler(g_previous.load());
    if (current != handler)
        qInstallMessageHandler(current);   // not ours: leave it
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_lines.clear();
}

QStringList LogCapture::lines()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return unshared(g_lines);
}

QStringList LogCapture::filter(const QString &text)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return unshared(g_lines.filter(text));
}

bool LogCapture::contains(const QString &text)
{
    return count(text) > 0;
}

int LogCapture::count(const QString &text)
{
    std::lock_guard<std::mutex> lock(g_lock);
    int n = 0;
    for (const QString &line : g_lines) {
        if (line.contains(text))
            ++n;
    }
    return n;
}

int LogCapture::matching(const QString &pattern)
{
    const QRegularExpression re(pattern);
    std::lock_guard<std::mutex> lock(g_lock);
    int n = 0;
    for (const QString &line : g_lines) {
        if (re.match(line).hasMatch())
            ++n;
    }
    return n;
}

}  // namespace testsupport
