#pragma once
// The serial upgrade engine's signals, recorded on the emitting thread under
// a standard mutex (Qt's event queue synchronises through locks the thread
// checker cannot see, so queued delivery would look racy to it). Readers get
// element-wise copies, so no list is shared between the two threads.
#include <QList>
#include <cstdint>
#include <mutex>

class UpgradeDev;

namespace testsupport {

class EngineRecorder
{
public:
    // Direct connections: call before the engine's thread starts.
    void attach(UpgradeDev *dev);
    QList<bool> finished() const;
    QList<int> progress() const;
    QList<uint32_t> codes() const;

private:
    mutable std::mutex m_lock;
    QList<bool> m_finished;
    QList<int> m_progress;
    QList<uint32_t> m_codes;
};

}  // namespace testsupport
