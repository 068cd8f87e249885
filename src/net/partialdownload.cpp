#include "net/partialdownload.h"

#include "app/appdir.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

namespace {
const char kPartInfix[] = ".part-";
const char kLockSuffix[] = ".lock";
constexpr int kNameChars = 8;
// Names tried before giving up: each clash is another live download.
constexpr int kNameAttempts = 16;

QString random_suffix()
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString s;
    for (int i = 0; i < kNameChars; ++i)
        s += QLatin1Char(kAlphabet[QRandomGenerator::global()->bounded(int(sizeof kAlphabet) - 1)]);
    return s;
}

std::unique_ptr<QLockFile> lock_of(const QString &part)
{
    auto lock = std::make_unique<QLockFile>(part + QLatin1String(kLockSuffix));
    // Held only by a living process, however long its download takes.
    lock->setStaleLockTime(0);
    return lock;
}
} // namespace

PartialDownload::PartialDownload(const QString &archivePath)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QString name = archivePath + QLatin1String(kPartInfix) + random_suffix();
        auto lock = lock_of(name);
        if (!lock->tryLock(0))
            continue;
        m_file.setFileName(name);
        if (m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            m_file.setPermissions(kPrivateFilePermissions);
            m_lock = std::move(lock);
            return;
        }
    }
    m_file.setFileName(QString());
}

PartialDownload::~PartialDownload()
{
    if (m_file.isOpen())
        m_file.close();
    if (m_lock && !m_keep)
        QFile::remove(m_file.fileName());
    // m_lock's destructor removes the lock file, after the part.
}

int sweep_partial_downloads(const QString &dir)
{
    const QStringList parts = QDir(dir).entryList({QLatin1Char('*') + QLatin1String(kPartInfix) + QLatin1Char('*')},
                                                  QDir::Files | QDir::Hidden);
    int swept = 0;
    for (const QString &name : parts) {
        if (name.endsWith(QLatin1String(kLockSuffix)))
            continue;
        const QString part = QDir(dir).filePath(name);
        auto lock = lock_of(part);
        if (!lock->tryLock(0))
            continue;   // a living download
        if (QFile::remove(part))
            ++swept;
    }
    // Locks whose part is gone (a crash between the two removals).
    for (const QString &name : parts) {
        if (!name.endsWith(QLatin1String(kLockSuffix)))
            continue;
        const QString part = QDir(dir).filePath(name.left(name.size() - int(qstrlen(kLockSuffix))));
        if (QFileInfo::exists(part))
            continue;
        auto lock = lock_of(part);
        lock->tryLock(0);   // removed when it goes out of scope, if taken
    }
    if (swept > 0)
        qDebug() << "partial downloads of ended runs removed:" << swept;
    return swept;
}
