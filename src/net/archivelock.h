#pragma once
#include <QString>

#include <atomic>

// Process-wide lock on one archive path: two update clients that would write
// and unpack the same archive (the headset and RTX kinds share one) take
// turns. Waiting is bounded, and ends early once *abort turns true (a client
// whose card went away); owns() tells whether the lock was obtained.
class ArchiveLock
{
public:
    ArchiveLock(const QString &archivePath, int waitMs, const std::atomic<bool> *abort = nullptr);
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock &) = delete;
    ArchiveLock &operator=(const ArchiveLock &) = delete;

    bool owns() const { return m_owned; }

private:
    QString m_path;
    bool m_owned = false;
};
