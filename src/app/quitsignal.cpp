#include "app/quitsignal.h"

#include <QDebug>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// [0] written by the handler, [1] read on the GUI thread.
int g_pair[2] = {-1, -1};

void on_quit_signal(int)
{
    const int saved = errno;
    const char byte = 1;
    // Async-signal-safe; a full pipe means a quit is already pending.
    ssize_t ignored = ::write(g_pair[0], &byte, 1);
    (void)ignored;
    errno = saved;
}

void set_handler(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
} // namespace

QuitSignalWatcher::QuitSignalWatcher(std::function<void()> action, QObject *parent)
    : QObject(parent), m_action(std::move(action))
{
    if (g_pair[0] != -1)
        return; // another watcher owns the signals
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pair) != 0) {
        qWarning() << "QuitSignalWatcher: no socket pair, signals keep their default action";
        g_pair[0] = g_pair[1] = -1;
        return;
    }
    for (int fd : g_pair) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC); // not inherited by the archive tool
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    m_notifier = new QSocketNotifier(g_pair[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignalWatcher::_on_readable);
    set_handler(on_quit_signal);
    m_installed = true;
}

QuitSignalWatcher::~QuitSignalWatcher()
{
    if (m_notifier == nullptr)
        return;
    set_handler(SIG_DFL);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_pair[0]);
    ::close(g_pair[1]);
    g_pair[0] = g_pair[1] = -1;
}

void QuitSignalWatcher::_on_readable()
{
    char buffer[16];
    while (::read(g_pair[1], buffer, sizeof(buffer)) > 0) {
    }
    notify_quit();
}

#elif defined(Q_OS_WIN)

#include <mutex>
#include <windows.h>

namespace {
// The watcher the console's control handler reports to; the handler runs on
// a thread the system starts for it, so the pointer is read under the lock
// and the report is posted to the watcher's own thread.
std::mutex g_lock;
QuitSignalWatcher *g_watcher = nullptr;

BOOL WINAPI on_console_control(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_watcher == nullptr)
        return FALSE;
    QuitSignalWatcher *watcher = g_watcher;
    QMetaObject::invokeMethod(watcher, [watcher] { watcher->notify_quit(); }, Qt::QueuedConnection);
    return TRUE;
}
} // namespace

QuitSignalWatcher::QuitSignalWatcher(std::function<void()> action, QObject *parent)
    : QObject(parent), m_action(std::move(action))
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_watcher != nullptr)
        return; // another watcher owns Ctrl-C
    if (!SetConsoleCtrlHandler(on_console_control, TRUE)) {
        qWarning() << "QuitSignalWatcher: no console handler, Ctrl-C keeps its default action";
        return;
    }
    g_watcher = this;
    m_installed = true;
}

QuitSignalWatcher::~QuitSignalWatcher()
{
    if (!m_installed)
        return;
    SetConsoleCtrlHandler(on_console_control, FALSE);
    std::lock_guard<std::mutex> guard(g_lock);
    g_watcher = nullptr;
}

void QuitSignalWatcher::_on_readable() {}

#else

QuitSignalWatcher::QuitSignalWatcher(std::function<void()> action, QObject *parent)
    : QObject(parent), m_action(std::move(action))
{
}

QuitSignalWatcher::~QuitSignalWatcher() = default;

void QuitSignalWatcher::_on_readable() {}

#endif

void QuitSignalWatcher::notify_quit()
{
    qInfo() << "Quit signal received, closing";
    if (m_action)
        m_action();
}
