#include "transport/mythread.h"

MyThread::MyThread(void (*fn)(void *), void *arg, QObject *parent)
    : QThread(nullptr), m_fn(fn), m_arg(arg)
{
    Q_UNUSED(parent); // the creator owns and deletes the thread
    start(QThread::InheritPriority);
}

MyThread::~MyThread()
{
    // Deleting a running QThread aborts the process; the work function ends
    // when its own stop flag tells it to. Waiting on a finished thread
    // returns at once (and covers a thread that is just finishing).
    quit();
    wait();
    (void)m_fn_done.load(std::memory_order_acquire);
}

void MyThread::run()
{
    if (m_fn != nullptr)
        m_fn(m_arg);
    m_fn_done.store(true, std::memory_order_release);
}
