#pragma once
#include <condition_variable>
#include <mutex>
#include <QThread>

#include <atomic>

class QSharedMemory;

// Single-instance guard. The copy that owns the shared segment
// "K3720_Upgrade_Key" keeps a 32-bit counter in it moving (the heartbeat);
// a new copy that finds the segment watches the counter: if it moves, another
// copy is alive; if it stays still, the segment was left by a copy that no
// longer runs and the new copy takes the heartbeat over.
class MySingleApp : public QThread
{
    Q_OBJECT
public:
    static MySingleApp *get_instance();
    static void destroy_instance();

    bool isAppAlreadyRunning();
    void Start();
    void Stop();

protected:
    void run() override;

private:
    MySingleApp();
    ~MySingleApp() override;

    bool _isAppRunning();
    quint32 _Read();
    void _Write(quint32 value);
    void _delay_ms(int ms);
    // Asks the heartbeat to end and wakes it from its pause.
    void _join_seen();
    void _request_stop();

    QSharedMemory *_shm = nullptr;
    std::atomic<bool> _stop{false};
    // The heartbeat sleeps on this between beats; Stop() wakes it.
    std::mutex _wakeMutex;
    std::condition_variable _wake;
    std::atomic<bool> _owner{false};

    static MySingleApp *_instance;
    // std::mutex, not QMutex: ThreadSanitizer cannot see the futex-based QMutex.
    static std::mutex _instanceMutex;
};
