#pragma once
#include <QThread>
#include <atomic>

// A thread that runs one work function with its argument and starts at
// construction. There is no event loop: a work function that owns sessions
// or ports must process events itself (QCoreApplication::processEvents in its
// polling loops). The object has no parent; its creator deletes it, and the
// destructor blocks until the work function has returned, so the function
// must watch a stop flag of its own.
class MyThread : public QThread
{
    Q_OBJECT
public:
    MyThread(void (*fn)(void *), void *arg, QObject *parent = nullptr);
    ~MyThread() override;

protected:
    void run() override;

private:
    void (*m_fn)(void *);
    void *m_arg;
    // Set when the work function has returned. QThread::wait() synchronises
    // through Qt's own primitives; this handshake states the ordering in C++
    // terms, so everything the function wrote is visibly done before the
    // destructor returns.
    std::atomic<bool> m_fn_done{false};
};
