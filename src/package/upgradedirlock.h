#pragma once
#include <QString>

#include <atomic>

// Advisory lock on the download directory Upgrade/, shared between the
// processes (the program, any number of command-line runs) and the threads
// of one process that use the same application directory. The lock is the
// file Upgrade.lock beside the directory, so emptying the directory never
// removes it.
//
// Held shared by everything that reads or fills the directory while it works:
// an update client downloading and swapping in a package, an upgrade engine
// and the 2.4 GHz job for their whole run. Held exclusive to empty the
// directory; whoever cannot have it leaves the directory as it is.
//
// Unix: flock() on the file (each holder opens it anew, so threads of one
// process exclude each other like processes do). Windows: LockFileEx on one
// byte. Released by the destructor or release(); a process that dies
// releases it with its descriptors.
class UpgradeDirLock
{
public:
    enum Mode { Shared, Exclusive };

    // How long a shared holder waits for an emptying to end (that takes no
    // longer than deleting one package).
    static constexpr int kSharedWaitMs = 30000;

    // Takes the lock on lockPath (created when missing), trying for at most
    // waitMs (0: once); the wait also ends once *abort turns true.
    UpgradeDirLock(Mode mode, int waitMs, const std::atomic<bool> *abort = nullptr,
                   const QString &lockPath = default_path());
    ~UpgradeDirLock();
    UpgradeDirLock(const UpgradeDirLock &) = delete;
    UpgradeDirLock &operator=(const UpgradeDirLock &) = delete;

    // The lock is held.
    bool owns() const { return m_owned; }
    // Not held because another holder kept it for the whole wait (as opposed
    // to a lock file that could not be opened at all).
    bool busy() const { return m_busy; }
    void release();

    // <appdir>/Upgrade.lock
    static QString default_path();

private:
    bool try_once(Mode mode);

    QString m_path;
    bool m_owned = false;
    bool m_busy = false;
#if defined(Q_OS_WIN)
    void *m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

// Empties dir (the download directory, recreated empty) under the exclusive
// lock. When another run holds the lock the directory is left untouched and
// a log line says so; false then. Also false when dir cannot be recreated.
bool upgrade_dir_clear(const QString &dir, const QString &lockPath = UpgradeDirLock::default_path());
