#pragma once
#include <QObject>

#include <functional>

class QSocketNotifier;

// Ends the program cleanly on SIGINT and SIGTERM (Ctrl-C in a terminal, a
// service manager, a demo script). The signal handler only writes one byte
// to a socket pair; the GUI thread reads it through a socket notifier and
// runs the given action there, where closing windows is allowed. While the
// watcher exists the two signals no longer kill the process; once it is
// destroyed they do again, so a second Ctrl-C during a stuck shutdown still
// ends it. One watcher at a time. On Windows the same holds for Ctrl-C and
// Ctrl-Break in the console (a console control handler, which runs on a
// thread of its own and posts the action to the watcher's thread); left
// alone they would end the process in the middle of a flash.
class QuitSignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit QuitSignalWatcher(std::function<void()> action, QObject *parent = nullptr);
    ~QuitSignalWatcher() override;

    bool is_installed() const { return m_installed; }
    // Runs the action, on the watcher's thread.
    void notify_quit();

private:
    void _on_readable();

    std::function<void()> m_action;
    QSocketNotifier *m_notifier = nullptr;
    bool m_installed = false;
};
