/*
 * Explains, once per device path, why a serial port could not be opened for lack of permission.
 * port_report_permission_denied builds the device path and checks with access() that the node
 * itself refuses read-write access. It then records the path in a process-wide set held under a
 * mutex, and logs a line naming the owning group and the effective user. The set keeps repeated
 * discovery rounds from logging the same device again.
 */
#include "transport/portaccess.h"

#include <QDebug>
#include <QFile>
#include <QSet>

#include <mutex>

#if defined(Q_OS_UNIX)
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>
#endif

namespace {
const QLatin1String kDevDir("/dev/");

// Ports already explained in this process. Discovery and the upgrade
// threads open ports, so the record is shared.
std::mutex g_reportedMutex;
QSet<QString> g_reported;

#if defined(Q_OS_UNIX)
// The effective user's name from the password database; when that lookup fails or finds no entry,
// the USER environment variable is used instead.
QString user_name()
{
    std::vector<char> buf(16384);
    passwd pw{};
    passwd *found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::fromLocal8Bit(qgetenv("USER"));
}
#endif
} // namespace

bool port_permission_first_report(const QString &device_path)
{
    // The check and the insert happen under one lock, so two threads reporting the same path
    // together get true only once between them.
    std::lock_guard<std::mutex> lock(g_reportedMutex);
    if (g_reported.contains(device_path))
        return false;
    g_reported.insert(device_path);
    return true;
}

QString port_device_path(const QString &port_name)
{
    if (port_name.startsWith(QLatin1Char('/')))
        return port_name;
    return kDevDir + port_name;
}

QString port_owner_group(const QString &path)
{
#if defined(Q_OS_UNIX)
    struct stat st {};
    if (stat(QFile::encodeName(path).constData(), &st) != 0)
        return QString();
    std::vector<char> buf(16384);
    group gr{};
    group *found = nullptr;
    if (getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &found) != 0 || !found)
        return QString();
    return QString::fromLocal8Bit(found->gr_name);
#else
    Q_UNUSED(path)
    return QString();
#endif
}

QString port_permission_text(const QString &device_path, const QString &group, const QString &user)
{
    if (group.isEmpty()) {
        return QStringLiteral("No permission to open serial port %1: ask the administrator for "
                              "read and write access to it.")
            .arg(device_path);
    }
    const QString who = user.isEmpty() ? QStringLiteral("$USER") : user;
    return QStringLiteral("No permission to open serial port %1: it belongs to group \"%2\". "
                          "Add the user to that group (sudo adduser %3 %2), then log out and "
                          "in again.")
        .arg(device_path, group, who);
}

bool port_report_permission_denied(const QString &port_name)
{
#if defined(Q_OS_UNIX)
    const QString path = port_device_path(port_name);
    // False when access succeeds, or fails for a reason other than EACCES (a node that vanished
    // gives ENOENT). errno is read only after access has failed, because the || stops at a
    // success.
    if (access(QFile::encodeName(path).constData(), R_OK | W_OK) == 0 || errno != EACCES)
        return false;
    if (!port_permission_first_report(path))
        return false;
    qWarning().noquote() << port_permission_text(path, port_owner_group(path), user_name());
    return true;
#else
    Q_UNUSED(port_name)
    return false;
#endif
}
