#include "package/myzip.h"

#include "app/appdir.h"
#include "package/packageswap.h"
#include "package/zipentries.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>

#include <mutex>

namespace {
const char k7zRelativePath[] = "/tool/7z/7z.exe";
const char kUnzipProgram[] = "unzip";
const char k7zSuccessText[] = "Everything is Ok";
const char kStagingSuffix[] = ".unpack-XXXXXX";
const char kReplacedSuffix[] = ".replaced-XXXXXX";

// The wait polls the child: it starts at -300 and gives up on reaching -1,
// so a child gets at most 299 polls of about 10 ms each.
constexpr int kWaitPollStart = -300;
constexpr int kWaitPollLast = -1;
constexpr int kWaitPollMs = 10;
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

bool MyZip::decompressFile(const QString &archivePath, const QString &targetDir)
{
    const Platform platform = _platform();
    if (platform == PlatformOther) {
        qDebug() << "Unsupported platform";
        return false;
    }
    if (platform == PlatformWindows && !QFileInfo::exists(m_7zPath)) {
        qDebug() << "7z.exe not exists!";
        return false;
    }
    QString why;
    if (!zip_archive_is_safe(archivePath, &why)) {
        qDebug() << "archive refused:" << archivePath << why;
        return false;
    }
    const QString target = QDir(targetDir).absolutePath();
    if (!QDir().mkpath(target)) {
        qDebug() << "cannot create unpack directory:" << target;
        return false;
    }
    // Beside the target, so the final moves are renames on one file system.
    const QFileInfo targetInfo(target);
    QTemporaryDir staging(targetInfo.absolutePath() + QLatin1String("/.") + targetInfo.fileName()
                          + QLatin1String(kStagingSuffix));
    if (!staging.isValid()) {
        qDebug() << "cannot create staging directory beside" << target;
        return false;
    }
    if (!_run_tool(platform, archivePath, staging.path()))
        return false;
    if (!_staging_is_clean(staging.path()))
        return false;
    return _move_into_place(staging.path(), target);
}

bool MyZip::_run_tool(Platform platform, const QString &archivePath, const QString &stagingDir)
{
    if (platform == PlatformWindows)
        return _run_7z(archivePath, stagingDir);
    return _run_unzip(archivePath, stagingDir);
}

bool MyZip::_wait(QProcess &process)
{
    for (int poll = kWaitPollStart;; ++poll) {
        if (poll >= kWaitPollLast)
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
// or nothing (package_swap_in): the old entries go aside into a directory
// beside the target, removed with it once the new ones are in place.
bool MyZip::_move_into_place(const QString &stagingDir, const QString &targetDir)
{
    std::lock_guard<std::mutex> locker(move_mutex());
    const QFileInfo targetInfo(targetDir);
    QTemporaryDir aside(targetInfo.absolutePath() + QLatin1String("/.") + targetInfo.fileName()
                        + QLatin1String(kReplacedSuffix));
    if (!aside.isValid()) {
        qDebug() << "cannot create directory for the replaced package beside" << targetDir;
        return false;
    }
    return package_swap_in(stagingDir, targetDir, aside.path());
}
