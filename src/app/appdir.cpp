#include "app/appdir.h"

#include <QCoreApplication>
#include <QDir>

namespace {
constexpr char kAppDirOverride[] = "BREVANT_APP_DIR";
}

QString app_dir_path()
{
    const QByteArray overrideDir = qgetenv(kAppDirOverride);
    if (!overrideDir.isEmpty())
        return QDir(QString::fromLocal8Bit(overrideDir)).absolutePath();
    return QDir(QCoreApplication::applicationDirPath()).absolutePath();
}
