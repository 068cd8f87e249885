#include "app/appdir.h"
#include "app/filesync.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <mutex>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace {
constexpr char kAppDirOverride[] = "BREVANT_APP_DIR";
// The GUI program's name: QStandardPaths::AppDataLocation of the program is
// <GenericDataLocation>/<this>; the command-line tool uses the same directory.
constexpr char kUserDataName[] = "BrevantSE_Headset_Upgrade";
// Relative to the program's directory; the package installs it (see packaging/).
constexpr char kInstalledDataDir[] = "/../share/brevantse-headset-upgrade";
constexpr char kLogFileName[] = "debuglog.txt";

// Installed defaults are read-only for the user; their copies must not be,
// or the settings store could never write a changed setting back.
constexpr QFileDevice::Permissions kCopyPermissions = kPrivateFilePermissions;

bool per_user_platform()
{
#if defined(Q_OS_LINUX)
    return true;
#else
    return false;
#endif
}

st_appdir_facts current_facts()
{
    st_appdir_facts facts{};
    facts.override_dir = QString::fromLocal8Bit(qgetenv(kAppDirOverride));
    if (!facts.override_dir.isEmpty())
        return facts;
    facts.program_dir = QDir(QCoreApplication::applicationDirPath()).absolutePath();
    facts.per_user_platform = per_user_platform();
    if (!facts.per_user_platform)
        return facts;
    facts.program_dir_writable = QFileInfo(facts.program_dir).isWritable();
    facts.installed = appdir_is_installed(facts.program_dir);
    facts.user_data_dir = appdir_user_data_dir();
    return facts;
}

// Copies src to dst unless dst exists. The copy is written under a temporary
// name and renamed into place, which fails rather than replace a file that
// appeared meanwhile (another copy of the program seeding at the same time).
bool copy_if_missing(const QString &src, const QString &dst)
{
    const QFileInfo existing(dst);
    if (existing.exists() && existing.size() > 0)
        return true;
    // An empty copy (a seed a power cut cut short) is no edit: seeded again.
    if (existing.exists())
        QFile::remove(dst);
    const QString dstDir = QFileInfo(dst).absolutePath();
    if (!QDir().mkpath(dstDir)) {
        qWarning() << "cannot create" << dstDir;
        return false;
    }
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly)) {
        qWarning() << "cannot read installed default" << src;
        return false;
    }
    QTemporaryFile out(dstDir + QStringLiteral("/.seed.XXXXXX"));
    const QByteArray data = in.readAll();
    if (!out.open() || out.write(data) != data.size() || !file_sync_to_disk(out)
        || !out.setPermissions(kCopyPermissions)) {
        qWarning() << "cannot write" << dst;
        return false;
    }
    if (!out.rename(dst)) {
        if (QFileInfo::exists(dst))
            return true; // someone else's copy won; theirs stays
        qWarning() << "cannot write" << dst;
        return false;
    }
    out.setAutoRemove(false);
    dir_sync_to_disk(dstDir);
    qDebug() << "installed default copied to" << dst;
    return true;
}

// Seeds each per-user directory once per process. The lock guards only the
// record: seeding logs, and the message handler may itself be seeding (its
// first line asks for log_file_path), so no lock is held across it. Callers
// that meet before the record is set all seed; copies never replace a file,
// so that is harmless.
std::mutex g_seedMutex;
QString g_seededDir;

QString prepared(const QString &userDir, const QString &programDir)
{
    {
        std::lock_guard<std::mutex> lock(g_seedMutex);
        if (g_seededDir == userDir)
            return userDir;
    }
    appdir_seed_user_data(userDir, appdir_installed_data_dir(programDir));
    std::lock_guard<std::mutex> lock(g_seedMutex);
    g_seededDir = userDir;
    return userDir;
}
} // namespace

EM_APPDIR_SOURCE_t appdir_choose(const st_appdir_facts &facts)
{
    if (!facts.override_dir.isEmpty())
        return AppDirOverride;
    if (!facts.per_user_platform || facts.user_data_dir.isEmpty())
        return AppDirProgram;
    // An installed program keeps out of its own directory even where it
    // could write there (root): /usr/bin is no place for settings or logs.
    if (facts.installed || !facts.program_dir_writable)
        return AppDirUserData;
    return AppDirProgram;
}

QString appdir_path_for(const st_appdir_facts &facts, EM_APPDIR_SOURCE_t source)
{
    switch (source) {
    case AppDirOverride:
        return QDir(facts.override_dir).absolutePath();
    case AppDirUserData:
        return QDir(facts.user_data_dir).absolutePath();
    case AppDirProgram:
        break;
    }
    return facts.program_dir;
}

QString appdir_installed_data_dir(const QString &program_dir)
{
    return QDir::cleanPath(program_dir + QLatin1String(kInstalledDataDir));
}

bool appdir_is_installed(const QString &program_dir)
{
    return QFileInfo(appdir_installed_data_dir(program_dir)).isDir();
}

QString appdir_user_data_dir()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return QString();
    return base + QLatin1Char('/') + QLatin1String(kUserDataName);
}

bool app_make_private_dir(const QString &dir)
{
    const QString path = QDir(dir).absolutePath();
    if (!QFileInfo(path).isDir()) {
        const QString parent = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(parent))
            return false;
#if defined(Q_OS_UNIX)
        // Made 0700 at once, not widened by the umask and narrowed later.
        if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST)
            return false;
#else
        if (!QDir().mkpath(path))
            return false;
#endif
    }
    // A directory another user owns cannot be narrowed; it is still usable.
    if (!QFile::setPermissions(path, kPrivateDirPermissions))
        qWarning() << "cannot make" << path << "private to its user";
    return QFileInfo(path).isDir();
}

bool appdir_seed_user_data(const QString &user_dir, const QString &defaults_dir)
{
    if (!app_make_private_dir(user_dir)) {
        qWarning() << "cannot create" << user_dir;
        return false;
    }
    bool ok = true;
    const QDir defaults(defaults_dir);
    QDirIterator it(defaults_dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString src = it.next();
        const QString dst = user_dir + QLatin1Char('/') + defaults.relativeFilePath(src);
        if (!copy_if_missing(src, dst))
            ok = false;
    }
    return ok;
}

QString app_dir_path()
{
    const st_appdir_facts facts = current_facts();
    const EM_APPDIR_SOURCE_t source = appdir_choose(facts);
    const QString path = appdir_path_for(facts, source);
    if (source == AppDirUserData)
        return prepared(path, facts.program_dir);
    return path;
}

QString log_file_path()
{
    const QString relative = QString::fromLatin1(kLogFileName);
    if (!QCoreApplication::instance())
        return relative;
    const st_appdir_facts facts = current_facts();
    if (appdir_choose(facts) != AppDirUserData)
        return relative;
    return app_dir_path() + QLatin1Char('/') + relative;
}
