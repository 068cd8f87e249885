#include "hid/hidupgradejob.h"

#include "hid/upgradehid.h"
#include "history/upgradehistory.h"
#include "package/upgradedirlock.h"
#include "transport/mythread.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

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

// Hands the job's signals, on the GUI thread, to the card that started it
// and to the run's history record. Cards never listen to the process-wide
// object themselves: a job left running by a closed card must not move the
// next card of the device (a boot-loader placeholder, say) to a result page.
class JobRelay : public QObject
{
public:
    JobRelay()
    {
        connect(UpgradeHid::get_instance(), &UpgradeHid::signal_upg_progress, this, &JobRelay::progress,
                Qt::QueuedConnection);
        connect(UpgradeHid::get_instance(), &UpgradeHid::signal_upg_finished, this, &JobRelay::finished,
                Qt::QueuedConnection);
    }

    // A run of the last job whose result has not arrived yet.
    bool m_active = false;
    QPointer<QObject> m_card;
    HistoryRun m_run;
    // While a success is handed to its card: the card that may take m_run.
    QObject *m_handing_to = nullptr;

    void progress(int value)
    {
        if (m_active && m_card)
            QMetaObject::invokeMethod(m_card, "slot_set_upgrade_progressBar_value", Q_ARG(int, value));
    }

    void finished(bool ok)
    {
        if (!m_active)
            return; // a job started without a card (the command line)
        m_active = false;
        QPointer<QObject> card = m_card;
        m_card = nullptr;
        if (ok && card) {
            // The card reads the device back and writes the record with
            // what it reports; it takes the record within this call (same
            // thread). One it left is written with the job's result below.
            m_handing_to = card.data();
            QMetaObject::invokeMethod(card, "slot_upg_finished", Qt::DirectConnection, Q_ARG(bool, ok));
            m_handing_to = nullptr;
            m_run.finish(kHistoryOk);
            return;
        }
        m_run.finish(ok ? kHistoryOk : kHistoryFailed, ok ? QString() : UpgradeHid::failed_step());
        if (card)
            QMetaObject::invokeMethod(card, "slot_upg_finished", Q_ARG(bool, ok));
    }

    bool take(QObject *card, HistoryRun *run)
    {
        if (card == nullptr || card != m_handing_to || !m_run.active())
            return false;
        *run = m_run;
        m_run = HistoryRun();
        return true;
    }
};

// Created on the GUI thread on first use; lives as long as the process, as
// the process-wide object it listens to does.
JobRelay *g_relay = nullptr;

JobRelay &relay()
{
    if (!g_relay)
        g_relay = new JobRelay;
    return *g_relay;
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

void hid_upgrade_job_release()
{
    free_thread();
    // The job has ended: its result reaches its card and its record now.
    if (g_relay)
        QCoreApplication::sendPostedEvents(g_relay, QEvent::MetaCall);
}

bool hid_upgrade_job_start_for(QObject *card, const QString &imagePath, const UpgradeRecord &record)
{
    JobRelay &r = relay();
    if (hid_upgrade_job_running())
        return hid_upgrade_job_start(imagePath);
    // The last job has ended; its queued signals go to its own run first.
    QCoreApplication::sendPostedEvents(&r, QEvent::MetaCall);
    if (!hid_upgrade_job_start(imagePath))
        return false;
    r.m_card = card;
    r.m_active = true;
    r.m_run.begin(record);
    return true;
}

void hid_upgrade_job_detach(QObject *card)
{
    JobRelay &r = relay();
    if (r.m_card == card)
        r.m_card = nullptr;
}

bool hid_upgrade_job_take_record(QObject *card, HistoryRun *run)
{
    return run != nullptr && relay().take(card, run);
}
