#include "package/myzip.h"

#include "app/appdir.h"
#include "package/packagehold.h"
#include "package/packageswap.h"
#include "package/upgradedirlock.h"
#include "package/zipentries.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>

#include <memory>
#include <mutex>

namespace {
const char k7zRelativePath[] = "/tool/7z/7z.exe";
const char kUnzipProgram[] = "unzip";
const char k7zSuccessText[] = "Everything is Ok";
// One work directory per unpack, beside the target: the tool unpacks into
// its "new", the swap moves the replaced entries into its "old", and its
// lock tells a start-up recovery that the owner still lives.
const char kWorkInfix[] = ".swap-";
// A work directory is renamed to this before it is removed, so that no
// recovery ever takes a half-removed one for a swap that stopped.
const char kTrashInfix[] = ".trash-";
const char kWorkPattern[] = "XXXXXX";
const char kWorkNew[] = "/new";
const char kWorkOld[] = "/old";
const char kWorkLock[] = "/lock";
// An empty work directory this young may be one another unpack has just
// made and not locked yet.
constexpr qint64 kFreshWorkDirSecs = 60;

// The wait polls the child, for the abort flag and this thread's events.
constexpr int kWaitPollMs = 10;
constexpr quint64 kBytesPerMiB = 1024 * 1024;
constexpr int kWaitEventsMs = 1;
constexpr int kStartTimeoutMs = 5000;
constexpr int kReapTimeoutMs = 2000;

// Two unpacks into the same target must not interleave their final moves.
std::mutex &move_mutex()
{
    static std::mutex mutex;
    return mutex;
}
} // namespace

MyZip::MyZip(QObject *parent) : QObject(parent), m_7zPath(app_dir_path() + k7zRelativePath)
{
}

MyZip::Platform MyZip::_platform()
{
    const QString product = QSysInfo::productType();
    if (product == QLatin1String("windows"))
        return PlatformWindows;
    if (product == QLatin1String("macos") || product == QLatin1String("osx"))
        return PlatformMac;
#ifdef Q_OS_LINUX
    return PlatformLinux;
#else
    if (QSysInfo::kernelType() == QLatin1String("linux"))
        return PlatformLinux;
    return PlatformOther;
#endif
}

namespace {
QString work_prefix(const QString &targetDir)
{
    const QFileInfo info(QDir(targetDir).absolutePath());
    return info.absolutePath() + QLatin1String("/.") + info.fileName() + QLatin1String(kWorkInfix);
}

// Removes a work directory unless it still holds the only copy of an old
// entry that could not be moved back (swapFinished: the old entries are
// replaced for good and go with it).
bool drop_work_dir(const QString &workDir, bool swapFinished)
{
    if (!swapFinished && package_swap_keeps_old_entries(workDir + QLatin1String(kWorkOld))) {
        qDebug() << "replaced package entries kept in" << workDir;
        return false;
    }
    const QFileInfo info(workDir);
    QString trashName = info.fileName();
    trashName.replace(trashName.lastIndexOf(QLatin1String(kWorkInfix)), int(qstrlen(kWorkInfix)),
                      QLatin1String(kTrashInfix));
    const QString trash = info.absolutePath() + QLatin1Char('/') + trashName;
    if (!QDir().rename(workDir, trash)) {
        qDebug() << "cannot remove the work directory" << workDir;
        return false;
    }
    package_tree_make_writable(trash);
    QDir(trash).removeRecursively();
    return true;
}
} // namespace

int MyZip::recover_unfinished_at_start(const QString &targetDir)
{
    UpgradeDirLock dirLock(UpgradeDirLock::Shared, 0);
    if (!dirLock.owns()) {
        qDebug() << "package recovery left to the next download check: another run holds" << targetDir;
        return 0;
    }
    return recover_unfinished(targetDir);
}

int MyZip::recover_unfinished(const QString &targetDir)
{
    // Not beside a swap of this process into the same target.
    std::lock_guard<std::mutex> locker(move_mutex());
    const QString prefix = work_prefix(targetDir);
    const QFileInfo prefixInfo(prefix);
    const QStringList work = QDir(prefixInfo.absolutePath())
                                 .entryList({prefixInfo.fileName() + QLatin1Char('*')},
                                            QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    // Left by a crash in the middle of removing a finished work directory.
    const QString trashPrefix = prefixInfo.fileName().replace(QLatin1String(kWorkInfix), QLatin1String(kTrashInfix));
    const QStringList trash = QDir(prefixInfo.absolutePath())
                                  .entryList({trashPrefix + QLatin1Char('*')},
                                             QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : trash) {
        const QString path = prefixInfo.absolutePath() + QLatin1Char('/') + name;
        package_tree_make_writable(path);
        QDir(path).removeRecursively();
    }
    int recovered = 0;
    for (const QString &name : work) {
        const QString workDir = prefixInfo.absolutePath() + QLatin1Char('/') + name;
        if (QDir(workDir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
            && QFileInfo(workDir).lastModified().secsTo(QDateTime::currentDateTime()) < kFreshWorkDirSecs)
            continue;
        QLockFile lock(workDir + QLatin1String(kWorkLock));
        // Only a lock whose process is gone counts as stale, however old:
        // a slow unpack of a live process is left alone.
        lock.setStaleLockTime(0);
        if (!lock.tryLock(0))
            continue;
        const EM_PACKAGE_RECOVERY_t result = package_swap_recover(workDir + QLatin1String(kWorkOld));
        lock.unlock();
        if (result != PackageRecoveryKept && drop_work_dir(workDir, result == PackageRecoveryFinished))
            ++recovered;
    }
    return recovered;
}

qint64 MyZip::unpack_time_limit_ms(quint64 declaredBytes)
{
    // Rounded up: a package of a few bytes still gets its MiB.
    const quint64 mib = (declaredBytes + kBytesPerMiB - 1) / kBytesPerMiB;
    return kToolFloorMs + qint64(mib) * kToolMsPerMiB;
}

bool MyZip::_may_unpack(Platform platform, const QString &archivePath)
{
    if (platform == PlatformOther) {
        qDebug() << "Unsupported platform";
        return false;
    }
    if (platform == PlatformWindows && !QFileInfo::exists(m_7zPath)) {
        qDebug() << "7z.exe not exists!";
        return false;
    }
    QString why;
    if (!zip_archive_is_safe(archivePath, &why, m_abort, &m_declaredBytes)) {
        qDebug() << "archive refused:" << archivePath << why;
        return false;
    }
    return true;
}

bool MyZip::decompressFile(const QString &archivePath, const QString &targetDir)
{
    const Platform platform = _platform();
    if (!_may_unpack(platform, archivePath))
        return false;
    const QString target = QDir(targetDir).absolutePath();
    if (!QDir().mkpath(target)) {
        qDebug() << "cannot create unpack directory:" << target;
        return false;
    }
    if (!_may_replace(target))
        return false;
    recover_unfinished(target);
    // Beside the target, so the final moves are renames on one file system.
    QTemporaryDir work(work_prefix(target) + QLatin1String(kWorkPattern));
    if (!work.isValid()) {
        qDebug() << "cannot create staging directory beside" << target;
        return false;
    }
    work.setAutoRemove(false);
    const QString staging = work.path() + QLatin1String(kWorkNew);
    auto lock = std::make_unique<QLockFile>(work.path() + QLatin1String(kWorkLock));
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0) || !QDir().mkpath(staging)) {
        qDebug() << "cannot create staging directory beside" << target;
        lock.reset();
        QDir(work.path()).removeRecursively();
        return false;
    }
    const bool ok = _run_tool(platform, archivePath, staging) && _staging_is_clean(staging)
        && _make_writable(staging) && _may_replace(target) && _move_into_place(staging, target, work.path() + QLatin1String(kWorkOld));
    // The plan and done marks tell a recovery that takes the lock meanwhile
    // what this swap did; the removal itself goes through a rename.
    lock.reset();
    drop_work_dir(work.path(), ok);
    return ok;
}

// Read-only directories in the archive would make the package impossible
// to replace or remove later; they are made the owner's to write.
bool MyZip::_make_writable(const QString &stagingDir)
{
    package_tree_make_writable(stagingDir);
    return true;
}

// A station serving units from the package in target keeps it: asked
// again right before the swap, after the (long) unpack.
bool MyZip::_may_replace(const QString &targetDir)
{
    QString why;
    if (!PackageHold::held_by_another(targetDir, &why))
        return true;
    qDebug().noquote() << "package not swapped in:" << why;
    return false;
}

bool MyZip::unpack_only(const QString &archivePath, const QString &stagingDir)
{
    const Platform platform = _platform();
    if (!_may_unpack(platform, archivePath))
        return false;
    const QString staging = QDir(stagingDir).absolutePath();
    if (!QDir().mkpath(staging)) {
        qDebug() << "cannot create unpack directory:" << staging;
        return false;
    }
    return _run_tool(platform, archivePath, staging) && _staging_is_clean(staging);
}

bool MyZip::_run_tool(Platform platform, const QString &archivePath, const QString &stagingDir)
{
    if (platform == PlatformWindows)
        return _run_7z(archivePath, stagingDir);
    return _run_unzip(archivePath, stagingDir);
}

bool MyZip::_wait(QProcess &process)
{
    const qint64 limitMs = m_limitMs >= 0 ? m_limitMs : unpack_time_limit_ms(m_declaredBytes);
    const QDeadlineTimer deadline(limitMs);
    for (;;) {
        if (deadline.hasExpired())
            return false;
        if (process.state() == QProcess::NotRunning)
            return true;
        if (_aborted())
            return false;
        process.waitForFinished(kWaitPollMs);
        QCoreApplication::processEvents(QEventLoop::AllEvents, kWaitEventsMs);
    }
}

bool MyZip::_run_7z(const QString &archivePath, const QString &stagingDir)
{
    QProcess process;
    process.start(m_7zPath,
                  {QStringLiteral("x"), archivePath, QStringLiteral("-o") + stagingDir,
                   QStringLiteral("-y")},
                  QIODevice::ReadWrite);
    if (!process.waitForStarted(kStartTimeoutMs)) {
        qDebug() << "7z.exe could not be started:" << process.errorString();
        return false;
    }
    if (!_wait(process)) {
        if (_aborted()) {
            // Its owner is closing: the tool's output is not wanted any more.
            qDebug() << "7z.exe stopped: unpack aborted";
            process.kill();
            process.waitForFinished(kReapTimeoutMs);
            return false;
        }
        qDebug() << "7z.exe execution time out. Terminating...";
        process.terminate();
        if (!process.waitForFinished(kReapTimeoutMs))
            process.kill();
        return false;
    }
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput());
    qDebug() << "Process output:" << output;
    if (!output.contains(QLatin1String(k7zSuccessText)) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qDebug() << "7z.exe unzip failed!";
        return false;
    }
    return true;
}

bool MyZip::_run_unzip(const QString &archivePath, const QString &stagingDir)
{
    QProcess process;
    process.start(QLatin1String(kUnzipProgram),
                  {QStringLiteral("-o"), archivePath, QStringLiteral("-d") + stagingDir});
    if (!process.waitForStarted(kStartTimeoutMs)) {
        qDebug() << "unzip could not be started:" << process.errorString();
        return false;
    }
    if (!_wait(process)) {
        if (_aborted())
            qDebug() << "unzip stopped: unpack aborted";
        else
            qDebug() << "unzip execution time out. Terminating...";
        process.kill();
        process.waitForFinished(kReapTimeoutMs);
        return false;
    }
    qDebug() << "Process output:" << QString::fromLocal8Bit(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qDebug() << "unzip failed, exit code" << process.exitCode()
                 << QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    return true;
}

// The entries were checked before unpacking; a link found now would still let
// a later reader leave the package tree, so the whole unpack is refused.
bool MyZip::_staging_is_clean(const QString &stagingDir)
{
    QDirIterator it(stagingDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileInfo().isSymLink()) {
            qDebug() << "archive refused: link in unpacked tree:" << it.filePath();
            return false;
        }
    }
    return true;
}

// Each top-level entry replaces the one of the same name in the target, all
// or nothing (package_swap_in): the old entries go aside into the work
// directory, removed with it once the new ones are in place.
bool MyZip::_move_into_place(const QString &stagingDir, const QString &targetDir, const QString &asideDir)
{
    std::lock_guard<std::mutex> locker(move_mutex());
    return package_swap_in(stagingDir, targetDir, asideDir);
}
