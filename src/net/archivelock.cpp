#include "net/archivelock.h"

#include <QSet>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {
struct Registry
{
    std::mutex mutex;
    std::condition_variable released;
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
    std::unique_lock<std::mutex> lock(r.mutex);
    const bool free = r.released.wait_for(lock, std::chrono::milliseconds(waitMs),
                                          [&r, this] { return !r.busy.contains(m_path); });
    if (!free)
        return;
    r.busy.insert(m_path);
    m_owned = true;
}

ArchiveLock::~ArchiveLock()
{
    if (!m_owned)
        return;
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.busy.remove(m_path);
    }
    r.released.notify_all();
}
