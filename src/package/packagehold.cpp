/*
 * Keeps one lock file, "<dir>.hold", beside a download directory for each station. take() holds it
 * for as long as the PackageHold lives. held_by_another() only looks at it from outside: it
 * returns false when the file is missing, is this process's own lock, or can be locked at once.
 * Otherwise it reports who holds it. Both use _holder_text() to name the holder in *why, which
 * must not be null.
 */
#include "package/packagehold.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {
const char kHoldSuffix[] = ".hold";
} // namespace

PackageHold::PackageHold(const QString &dir) : m_dir(dir)
{
}

QString PackageHold::_path(const QString &dir)
{
    // cleanPath of the absolute path drops a trailing slash, so "Upgrade/" and "Upgrade" both give
    // the same "…/Upgrade.hold".
    return QDir::cleanPath(QDir(dir).absolutePath()) + QLatin1String(kHoldSuffix);
}

QString PackageHold::_holder_text(QLockFile &lock)
{
    qint64 pid = 0;
    QString host, app;
    // Lock info that cannot be read still gives a message, just without a process id.
    if (!lock.getLockInfo(&pid, &host, &app))
        return QStringLiteral("another station");
    return QStringLiteral("a station (process %1)").arg(pid);
}

bool PackageHold::take(QString *why)
{
    auto lock = std::make_unique<QLockFile>(_path(m_dir));
    // Held by a living process however long it runs; a dead one's is stale.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        *why = QStringLiteral("the package in %1 is in use by %2 serving units from it; "
                              "run this station on another application directory")
                   .arg(QDir::toNativeSeparators(m_dir), _holder_text(*lock));
        return false;
    }
    // Only a lock that was taken is kept. A failed one is dropped here, so a later take() starts
    // fresh. The hold ends when this object, and with it m_lock, is destroyed.
    m_lock = std::move(lock);
    return true;
}

bool PackageHold::held_by_another(const QString &dir, QString *why)
{
    const QString path = _path(dir);
    if (!QFileInfo::exists(path))
        return false;
    QLockFile lock(path);
    lock.setStaleLockTime(0);
    qint64 pid = 0;
    QString host, app;
    // This is checked before tryLock, so a process that holds its own station's lock is never
    // reported as blocking itself.
    if (lock.getLockInfo(&pid, &host, &app) && pid == QCoreApplication::applicationPid())
        return false;   // this process's own station
    // On success this check holds the lock for a moment. The local QLockFile gives it up when it
    // goes out of scope.
    if (lock.tryLock(0))
        return false;   // nobody (the file goes with the lock)
    *why = QStringLiteral("the package in %1 is held by %2")
               .arg(QDir::toNativeSeparators(dir), _holder_text(lock));
    return true;
}
