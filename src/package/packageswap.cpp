#include "package/packageswap.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QVector>

namespace {
struct Move {
    QString from;
    QString to;
};

bool exists_or_link(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}
} // namespace

bool package_swap_in(const QString &newDir, const QString &targetDir, const QString &asideDir,
                     const PackageRename &rename)
{
    const PackageRename move = rename ? rename : [](const QString &from, const QString &to) {
        return QDir().rename(from, to);
    };
    if (!QDir().mkpath(asideDir)) {
        qDebug() << "cannot create directory for the replaced package:" << asideDir;
        return false;
    }
    const QStringList entries = QDir(newDir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    QVector<Move> done;
    bool ok = true;
    for (const QString &entry : entries) {
        const QString incoming = newDir + QLatin1Char('/') + entry;
        const QString placed = targetDir + QLatin1Char('/') + entry;
        const QString aside = asideDir + QLatin1Char('/') + entry;
        if (exists_or_link(placed)) {
            if (!move(placed, aside)) {
                qDebug() << "cannot move the old package entry aside:" << placed;
                ok = false;
                break;
            }
            done.append({placed, aside});
        }
        if (!move(incoming, placed)) {
            qDebug() << "cannot move unpacked entry into place:" << placed;
            ok = false;
            break;
        }
        done.append({incoming, placed});
    }
    if (ok)
        return true;
    // Undo, newest move first: the new entries go back, the old ones return.
    for (int i = done.size() - 1; i >= 0; --i) {
        if (!move(done[i].to, done[i].from))
            qDebug() << "cannot undo the move of" << done[i].from << "- package left incomplete";
    }
    return false;
}
