/*
 * Opens or creates the lock file, then makes a non-blocking shared or exclusive lock attempt every
 * kRetryMs until it succeeds, the deadline passes or the abort flag turns true. Success sets
 * m_owned. A timed-out or aborted wait sets m_busy and closes the file. A failed open leaves both
 * false, which is how callers tell a busy lock from no lock at all. Closing the handle or
 * descriptor is the only release step, done by release() or the destructor. upgrade_dir_clear()
 * empties the directory only under an exclusive lock taken without waiting.
 */
#include "package/upgradedirlock.h"
#include "package/packageswap.h"

#include "app/appdir.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#if defined(Q_OS_WIN)
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {
// Appended directly to the application directory path, so it carries its own leading separator.
constexpr char kLockName[] = "/Upgrade.lock";
// Between two tries of a waiting holder; neither lock call can wait with a
// time limit of its own.
constexpr int kRetryMs = 20;
} // namespace

QString UpgradeDirLock::default_path()
{
    return app_dir_path() + QLatin1String(kLockName);
}

UpgradeDirLock::UpgradeDirLock(Mode mode, int waitMs, const std::atomic<bool> *abort, const QString &lockPath)
    : m_path(lockPath)
{
    // The parent directory is created first, because opening with create fails where the directory
    // does not exist yet.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
#if defined(Q_OS_WIN)
    // OPEN_ALWAYS creates the file when missing. The share flags let every other holder open the
    // same file at the same time, since exclusion comes from LockFileEx and not from the open.
    m_handle = CreateFileW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(m_path).utf16()),
                           GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_handle == INVALID_HANDLE_VALUE) {
        m_handle = nullptr;
        qDebug() << "cannot open the package directory lock" << m_path;
        return;
    }
#else
    // O_CREAT with 0600 creates the file when missing. O_CLOEXEC keeps the descriptor, and with it
    // the flock, from passing to child processes.
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        qDebug() << "cannot open the package directory lock" << m_path << ::strerror(errno);
        return;
    }
#endif
    // A waitMs of 0 marks the deadline as already expired, so the loop makes exactly one try. A
    // waitMs of -1 never expires and waits until the lock is held or abort turns true.
    const QDeadlineTimer deadline(waitMs);
    for (;;) {
        if (try_once(mode)) {
            m_owned = true;
            return;
        }
        // Checked only after a failed try, so a zero wait or an abort flag that is already set
        // still gets one attempt.
        if (deadline.hasExpired() || (abort && abort->load()))
            break;
        QThread::msleep(kRetryMs);
    }
    // Reached only after the file opened and every try failed, so busy means another holder and
    // never an open error. release() then closes a file that holds no lock.
    m_busy = true;
    release();
}

UpgradeDirLock::~UpgradeDirLock() { release(); }

bool UpgradeDirLock::try_once(Mode mode)
{
#if defined(Q_OS_WIN)
    // Locks one byte at offset 0: the offset comes from the zeroed OVERLAPPED, and the length is 1
    // low and 0 high. LOCKFILE_FAIL_IMMEDIATELY makes this a single try, and the constructor's
    // loop supplies the waiting.
    OVERLAPPED at{};
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (mode == Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return LockFileEx(static_cast<HANDLE>(m_handle), flags, 0, 1, 0, &at) != 0;
#else
    int rc;
    do {
        // LOCK_NB returns at once when the lock is held elsewhere. A call cut short by a signal is
        // simply repeated.
        rc = ::flock(m_fd, (mode == Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
#endif
}

void UpgradeDirLock::release()
{
    // Cleared before the close so that owns() turns false even when nothing is left to close. A
    // second call does nothing more, because the handle check skips it.
    m_owned = false;
#if defined(Q_OS_WIN)
    if (m_handle) {
        CloseHandle(static_cast<HANDLE>(m_handle));   // also ends the lock
        m_handle = nullptr;
    }
#else
    if (m_fd >= 0) {
        ::close(m_fd);   // also ends the lock
        m_fd = -1;
    }
#endif
}

bool upgrade_dir_clear(const QString &dir, const QString &lockPath)
{
    // A wait of 0 means one try only, so a running upgrade or download is never waited for and
    // keeps its files.
    UpgradeDirLock lock(UpgradeDirLock::Exclusive, 0, nullptr, lockPath);
    if (!lock.owns()) {
        qWarning().noquote() << "download directory not emptied:"
                             << (lock.busy() ? "another upgrade or download is using it" : "no lock")
                             << QDir::toNativeSeparators(dir);
        return false;
    }
    QDir d(dir);
    package_tree_make_writable(dir);
    d.removeRecursively();
    // The result of removeRecursively is not checked. Only a directory that is missing afterwards
    // and cannot be recreated makes this return false.
    if (!d.exists() && !d.mkpath(QStringLiteral("."))) {
        qDebug() << "mkpath err!";
        return false;
    }
    return true;
}
