#include "net/archivelock.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QWaitCondition>

namespace {
struct Registry
{
    QMutex mutex;
    QWaitCondition released;
    QSet<QString> busy;
};

Registry &registry()
{
    static Registry r;
    return r;
}
} // namespace

ArchiveLock::ArchiveLock(const QString &archivePath, int waitMs) : m_path(archivePath)
{
    Registry &r = registry();
    QMutexLocker locker(&r.mutex);
    QDeadlineTimer deadline(waitMs);
    while (r.busy.contains(m_path)) {
        if (!r.released.wait(&r.mutex, deadline) && r.busy.contains(m_path))
            return;
    }
    r.busy.insert(m_path);
    m_owned = true;
}

ArchiveLock::~ArchiveLock()
{
    if (!m_owned)
        return;
    Registry &r = registry();
    QMutexLocker locker(&r.mutex);
    r.busy.remove(m_path);
    r.released.wakeAll();
}
