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
    qInfo() << "Quit signal received, closing";
    if (m_action)
        m_action();
}

#else

QuitSignalWatcher::QuitSignalWatcher(std::function<void()> action, QObject *parent)
    : QObject(parent), m_action(std::move(action))
{
}

QuitSignalWatcher::~QuitSignalWatcher() = default;

void QuitSignalWatcher::_on_readable() {}

#endif
