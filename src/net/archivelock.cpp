/*
 * Keeps one process-wide set of busy archive paths under a mutex. The constructor waits on a
 * condition variable until its path leaves the set, the deadline passes or the abort flag turns
 * true, and only then takes the path. The destructor of an owning lock removes the path and wakes
 * every waiter.
 */
#include "net/archivelock.h"

#include <QSet>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {
// An abort is noticed within this, without anyone having to wake the waiter.
constexpr int kAbortCheckMs = 50;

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

ArchiveLock::ArchiveLock(const QString &archivePath, int waitMs, const std::atomic<bool> *abort)
    : m_path(archivePath)
{
    Registry &r = registry();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::unique_lock<std::mutex> lock(r.mutex);
    while (r.busy.contains(m_path)) {
        const auto now = std::chrono::steady_clock::now();
        // Returning here leaves m_owned false, which owns() reports.
        if (now >= deadline || (abort && abort->load()))
            return;
        // Sleeps at most 50 ms at a time, so an abort is seen without a notify; 120 ms left sleeps
        // 50, 50, then 20.
        const auto slice = std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(kAbortCheckMs));
        r.released.wait_for(lock, slice);
    }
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
