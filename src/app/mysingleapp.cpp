#include "app/mysingleapp.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QSharedMemory>


namespace {
const char kSharedMemoryKey[] = "K3720_Upgrade_Key";
constexpr int kSegmentSizeBytes = 4;
constexpr int kLivenessWindowMs = 1000;   // a live copy moves its counter well within this
constexpr int kLivenessPollMs = 1;
constexpr int kHeartbeatPeriodMs = 200;
constexpr int kEventSliceMs = 10;         // longest single processEvents pass while waiting
constexpr int kDelaySleepSliceMs = 5;     // sleep between passes, so waiting never spins
constexpr int kStopPollMs = 5;
constexpr int kStopEventSliceMs = 1;
constexpr unsigned long kDestroyJoinMs = 5000; // hang guard when the guard is destroyed
} // namespace

MySingleApp *MySingleApp::_instance = nullptr;
std::mutex MySingleApp::_instanceMutex;

MySingleApp *MySingleApp::get_instance()
{
    std::lock_guard<std::mutex> lock(_instanceMutex);
    if (!_instance)
        _instance = new MySingleApp;
    return _instance;
}

void MySingleApp::destroy_instance()
{
    std::lock_guard<std::mutex> lock(_instanceMutex);
    if (!_instance)
        return;
    qDebug() << "delete";
    delete _instance;
    _instance = nullptr;
}

MySingleApp::MySingleApp()
    : _shm(new QSharedMemory(QString::fromLatin1(kSharedMemoryKey)))
{
}

MySingleApp::~MySingleApp()
{
    if (isRunning()) {
        // Ask the heartbeat to end rather than killing it: a thread killed
        // inside lock() would leave the segment's lock held for every copy.
        _request_stop();
        if (!wait(kDestroyJoinMs)) {
            qWarning() << "MySingleApp: heartbeat did not stop, terminating it";
            terminate();
            wait();
        }
        _join_seen();
    }
    if (_shm->isAttached())
        _shm->detach();
    delete _shm;
}

bool MySingleApp::isAppAlreadyRunning()
{
    if (_shm->isAttached())
        _shm->detach();
    if (_shm->create(kSegmentSizeBytes, QSharedMemory::ReadWrite)) {
        _owner = true;
        return false;
    }
    if (!_shm->attach(QSharedMemory::ReadWrite)) {
        qDebug() << "SharedMemory err! try to run app";
        _owner = false;
        return false;
    }
    if (_isAppRunning()) {
        _owner = false;
        return true;
    }
    // The segment was left behind by a copy that no longer runs.
    _owner = true;
    return false;
}

void MySingleApp::Start()
{
    // A refused copy has nothing to beat: no thread at all, so none can
    // outlive the guard unseen.
    if (isRunning() || !_owner)
        return;
    _stop = false;
    start(QThread::InheritPriority);
}

void MySingleApp::Stop()
{
    if (!isRunning())
        return;
    _request_stop();
    // The heartbeat wakes at once and ends after its current beat.
    while (isRunning()) {
        QThread::msleep(kStopPollMs);
        QCoreApplication::processEvents(QEventLoop::AllEvents, kStopEventSliceMs);
    }
    _join_seen();
}

void MySingleApp::_join_seen()
{
    // The heartbeat's last touch of this object is under _wakeMutex; QThread
    // reports the end through a lock the thread checker cannot see, so take
    // that mutex once to order everything after it in terms it can.
    std::lock_guard<std::mutex> joined(_wakeMutex);
}

void MySingleApp::run()
{
    if (!_owner)
        return;
    quint32 counter = 0;
    std::unique_lock<std::mutex> lock(_wakeMutex);
    while (!_stop) {
        lock.unlock();
        _Write(counter);
        ++counter; // wraps
        QCoreApplication::processEvents(QEventLoop::AllEvents, kEventSliceMs);
        lock.lock();
        // One wake-up per beat instead of one every few milliseconds.
        _wake.wait_for(lock, std::chrono::milliseconds(kHeartbeatPeriodMs), [this] { return _stop.load(); });
    }
}

void MySingleApp::_request_stop()
{
    {
        std::lock_guard<std::mutex> lock(_wakeMutex);
        _stop = true;
    }
    _wake.notify_all();
}

bool MySingleApp::_isAppRunning()
{
    QElapsedTimer clock;
    clock.start();
    const quint32 first = _Read();
    while (clock.elapsed() < kLivenessWindowMs) {
        if (_Read() != first)
            return true;
        _delay_ms(kLivenessPollMs);
    }
    return false;
}

// The segment's lock is a system semaphore that orders the processes; the
// counter is also accessed atomically so that, within one process, the
// heartbeat thread and a reader are ordered in a way race checkers can see.
quint32 MySingleApp::_Read()
{
    quint32 value = 0;
    if (!_shm->lock())
        return value;
    if (auto *cell = static_cast<quint32 *>(_shm->data()))
        value = __atomic_load_n(cell, __ATOMIC_ACQUIRE);
    _shm->unlock();
    return value;
}

void MySingleApp::_Write(quint32 value)
{
    if (!_shm->lock())
        return;
    if (auto *cell = static_cast<quint32 *>(_shm->data()))
        __atomic_store_n(cell, value, __ATOMIC_RELEASE);
    _shm->unlock();
}

void MySingleApp::_delay_ms(int ms)
{
    QElapsedTimer clock;
    clock.start();
    qint64 left = ms;
    while (left > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, kEventSliceMs);
        if (_stop && QThread::currentThread() == this)
            return; // Stop() waits for us; no need to finish the period
        QThread::msleep(static_cast<unsigned long>(qMin<qint64>(left, kDelaySleepSliceMs)));
        left = ms - clock.elapsed();
    }
}
