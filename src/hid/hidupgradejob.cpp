#include "hid/hidupgradejob.h"

#include "hid/upgradehid.h"
#include "package/upgradedirlock.h"
#include "transport/mythread.h"

#include <QByteArray>
#include <QDebug>

#include <memory>

namespace {
struct JobArg
{
    QByteArray path; // NUL-terminated copy that the worker reads
};

struct Job
{
    std::unique_ptr<MyThread> thread;
    std::unique_ptr<JobArg> arg;
};

Job &job()
{
    static Job j;
    return j;
}

void run_job(void *arg)
{
    // The image is read from the download directory at the job's start;
    // no other run empties the directory while the job runs.
    UpgradeDirLock dirLock(UpgradeDirLock::Shared, UpgradeDirLock::kSharedWaitMs);
    if (dirLock.busy())
        qDebug() << "HID upgrade: the download directory is being emptied by another run";
    upgrade_hid_dev(static_cast<JobArg *>(arg)->path.data());
}

void free_thread()
{
    // The thread is deleted before its argument: its destructor waits for the
    // worker, which reads the argument until it returns.
    job().thread.reset();
    job().arg.reset();
}
} // namespace

bool hid_upgrade_job_start(const QString &imagePath)
{
    Job &j = job();
    if (j.thread && !j.thread->isFinished()) {
        qDebug() << "HID upgrade still running; not started again";
        return false;
    }
    free_thread();
    j.arg.reset(new JobArg{imagePath.toLocal8Bit()});
    j.thread.reset(new MyThread(run_job, j.arg.get()));
    return true;
}

bool hid_upgrade_job_running()
{
    const Job &j = job();
    return j.thread && !j.thread->isFinished();
}

void hid_upgrade_job_release() { free_thread(); }
