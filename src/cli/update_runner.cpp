#include "cli/update_runner.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <mutex>

#include "app/quitsignal.h"
#include "cardflow/cardflow.h"
#include "cardflow/runwatch.h"
#include "cli/cmd_engine.h"
#include "cli/update_view.h"
#include "hid/hidupgradejob.h"
#include "hid/upgradehid.h"
#include "history/upgradehistory.h"
#include "net/mynetwork.h"
#include "upgrade/readback.h"
#include "upgrade/upgradedev.h"

namespace cli_engine {

namespace {
// Look at the units and redraw this often.
constexpr int kTickMs = 100;
// Hang guards only: the update clients and the engines bound their own waits.
constexpr qint64 kCheckGuardMs = 40LL * 60 * 1000;
constexpr qint64 kUpgradeGuardMs = 60LL * 60 * 1000;
// Beyond the read-back's own wait: one last identify attempt.
constexpr qint64 kReadBackSlackMs = 10000;
// Replaces kUpgradeGuardMs when set (tests reach the guard's end with it).
constexpr char kEnvUpgradeGuardMs[] = "BREVANT_UPDATE_GUARD_MS";

qint64 upgrade_guard_ms()
{
    bool ok = false;
    const qint64 ms = qEnvironmentVariable(kEnvUpgradeGuardMs).toLongLong(&ok);
    return ok && ms > 0 ? ms : kUpgradeGuardMs;
}
}  // namespace

// The threads of one unit: its update client, its engine (serial units) and
// what they report.
struct UpdateRunner::Run
{
    // Main thread only.
    std::unique_ptr<MyNetwork> client;
    std::unique_ptr<UpgradeDev> engine;
    QElapsedTimer clock;   // started before the engine, read by its thread
    HistoryRun history;
    // Stage and time left as a person reads them.
    cardflow::RunWatch watch;

    // Written by the update client's and the engine's threads.
    std::mutex lock;
    int checkResult = -1;
    int progress = 0;
    // Every stage the engine entered since the main thread last looked: a
    // short one (DSP with a small image) must not be missed by its lines.
    QList<UpgradeDev::Stage> stages;
    bool finished = false;
    bool ok = false;
    qint64 finishedMs = kNoTime;
    QString failedStep;

    // Read-back once the run reported success: the expectation is made on
    // the main thread before the run starts; the read-back's own thread
    // reports under its lock.
    readback::Expected expected;
    std::unique_ptr<readback::Thread> verifier;
    // A stop asked for before the read-back began holds for it too.
    bool verifyStopped = false;

    void join_verifier() { verifier.reset(); }
    void start_verifier()
    {
        verifier = std::make_unique<readback::Thread>(expected);
        if (verifyStopped)
            verifier->stop();
    }
    // The read-back's result, once it ended.
    bool take_read_back(readback::Result *back) { return verifier && verifier->take(back); }
    void stop_verifier()
    {
        verifyStopped = true;
        if (verifier)
            verifier->stop();
    }
};

UpdateRunner::UpdateRunner(UpdatePlan &plan, UpdateView &view, bool dryRun)
    : m_plan(plan), m_view(view), m_dryRun(dryRun)
{
    m_watcher = std::make_unique<QuitSignalWatcher>([this] { m_interrupt = true; });
}

UpdateRunner::~UpdateRunner()
{
    if (m_hidStarted)
        hid_upgrade_job_release();
    if (m_hidContext)
        QObject::disconnect(UpgradeHid::get_instance(), nullptr, m_hidContext.get(), nullptr);
}

bool UpdateRunner::wait_until(const std::function<bool()> &done, qint64 guardMs)
{
    QDeadlineTimer deadline(guardMs);
    bool inTime = true;
    QEventLoop loop;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        tick();
        if (done()) {
            loop.quit();
        } else if (deadline.hasExpired()) {
            inTime = false;
            loop.quit();
        }
    });
    timer.start(kTickMs);
    tick();
    if (!done())
        loop.exec();
    tick();
    return inTime;
}

void UpdateRunner::tick()
{
    // Units a station added since the last look get their run.
    add_runs();
    if (m_interrupt && m_drainFirst && !m_draining) {
        // The first Ctrl-C of a station: the runs go on, the watcher stays
        // for the second one.
        m_draining = true;
        m_interrupt = false;
    }
    if (m_interrupt && !m_interrupted) {
        m_interrupted = true;
        // From now on a second Ctrl-C ends the program at once.
        m_watcher.reset();
        stop_everything(UnitState::Interrupted);
    }
    take_finished();
    take_progress();
    if (!m_callerDraws)
        m_view.draw(m_plan.units());
}

// Every update client gives up at once; every serial engine is asked to stop
// and joined (its run then reports a failure, never a success). The 2.4 GHz
// job has no stop: it is left to end by itself.
void UpdateRunner::stop_everything(UnitState reason)
{
    for (size_t i = 0; i < m_plan.units().size(); ++i)
        stop_unit(i, reason);
}

void UpdateRunner::stop_unit(size_t i, UnitState reason)
{
    add_runs();
    UpdateUnit &u = m_plan.units()[i];
    Run &run = *m_runs[i];
    if (run.client)
        run.client->abort();
    // The 2.4 GHz job is waited for, and so is its read-back.
    if (!u.hid)
        run.stop_verifier();
    if (u.state != UnitState::Upgrading)
        return;
    {
        std::lock_guard<std::mutex> guard(run.lock);
        if (run.finished)
            return;
    }
    if (u.hid) {
        m_view.waiting_for_unstoppable(u);
        return;
    }
    run.engine.reset();
    QString step;
    {
        // A run that completed before the stop took effect did upgrade
        // the unit; a stopped run only ever reports a failure.
        std::lock_guard<std::mutex> guard(run.lock);
        if (run.finished && run.ok)
            return;
        step = run.failedStep;
    }
    u.stop_upgrade(reason, run.clock.elapsed());
    run.history.finish(reason == UnitState::Interrupted ? kHistoryInterrupted : kHistoryFailed, step);
    m_view.result(u);
}

void UpdateRunner::release(size_t i)
{
    add_runs();
    Run &run = *m_runs[i];
    run.engine.reset();
    run.join_verifier();
    if (m_plan.units()[i].hid && m_hidStarted && !hid_upgrade_job_running()) {
        hid_upgrade_job_release();
        m_hidStarted = false;
        QObject::disconnect(UpgradeHid::get_instance(), nullptr, m_hidContext.get(), nullptr);
    }
}

void UpdateRunner::erase(size_t i)
{
    release(i);
    m_plan.units().erase(m_plan.units().begin() + long(i));
    m_runs.erase(m_runs.begin() + long(i));
}

// Upgrades whose engine reported: their state, history record and, in plain
// output, their last progress and result lines.
void UpdateRunner::take_finished()
{
    std::vector<UpdateUnit> &units = m_plan.units();
    for (size_t i = 0; i < units.size(); ++i) {
        UpdateUnit &u = units[i];
        Run &run = *m_runs[i];
        if (u.state != UnitState::Upgrading)
            continue;
        bool finished = false;
        bool ok = false;
        qint64 ms = kNoTime;
        QString step;
        {
            std::lock_guard<std::mutex> guard(run.lock);
            finished = run.finished;
            ok = run.ok;
            u.progress = run.progress;
            ms = run.finishedMs;
            step = run.failedStep;
        }
        m_view.progress(u);
        if (!finished)
            continue;
        if (ok) {
            // Only a unit that reports the package's versions is upgraded.
            if (!u.verifying) {
                u.verifying = true;
                run.start_verifier();
                continue;
            }
            readback::Result back;
            if (!run.take_read_back(&back))
                continue;
            run.join_verifier();
            u.verifying = false;
            readback::note_in_record(back, &run.history.record());
            if (!back.answered && (m_interrupted || gone(u))) {
                u.stop_upgrade(UnitState::Interrupted, ms);
                run.history.finish(kHistoryInterrupted, back.message);
                m_view.result(u);
                continue;
            }
            if (!back.verified) {
                ok = false;
                step = back.message;
                u.note = back.message;
            }
            u.finish_upgrade(ok, ms);
            if (back.answered)
                u.note_read_back(back.mcu, back.avd);
        } else if (gone(u)) {
            // Unplugged in the middle: it is upgraded afresh when it returns.
            u.stop_upgrade(UnitState::Interrupted, ms);
            run.history.finish(kHistoryInterrupted, step);
            m_view.result(u);
            continue;
        } else {
            u.finish_upgrade(ok, ms);
            u.note = QStringLiteral("upgrade failed at: ") + (step.isEmpty() ? QStringLiteral("start") : step);
        }
        run.history.finish(ok ? kHistoryOk : kHistoryFailed, step);
        m_view.result(u);
    }
}

// The latest progress, stage and time left of every unit, for the live
// lines and the stage lines (a stopped or ended run's last value included).
void UpdateRunner::take_progress()
{
    std::vector<UpdateUnit> &units = m_plan.units();
    for (size_t i = 0; i < units.size(); ++i) {
        UpdateUnit &u = units[i];
        Run &run = *m_runs[i];
        QList<UpgradeDev::Stage> entered;
        {
            std::lock_guard<std::mutex> guard(run.lock);
            u.progress = run.progress;
            entered.swap(run.stages);
        }
        if (!run.watch.running() || u.state != UnitState::Upgrading)
            continue;
        const qint64 now = run.clock.elapsed();
        for (UpgradeDev::Stage stage : entered) {
            run.watch.stage(stage);
            u.stage = QString::fromLatin1(cardflow::run_stage_name(run.watch.stage_at(now)));
            m_view.stage(u);
        }
        run.watch.progress(u.progress, now);
        if (u.verifying)
            run.watch.engine_done(now);
        u.stage = QString::fromLatin1(cardflow::run_stage_name(run.watch.stage_at(now)));
        u.leftMs = run.watch.left_ms(now);
        m_view.stage(u);
    }
}

void UpdateRunner::add_runs()
{
    while (m_runs.size() < m_plan.units().size())
        m_runs.push_back(std::make_unique<Run>());
}

void UpdateRunner::check()
{
    start_checks();
    // Units that share a package wait for one download and unpack (the
    // clients take turns on the archive); each reports on its own.
    const bool inTime = wait_until(
        [this] {
            for (const auto &run : m_runs) {
                if (run->client && !run->client->isFinished())
                    return false;
            }
            return true;
        },
        kCheckGuardMs);
    if (!inTime)
        stop_everything(UnitState::Failed);
    take_checks(true);
}

void UpdateRunner::start_checks()
{
    std::vector<UpdateUnit> &units = m_plan.units();
    add_runs();
    for (size_t i = 0; i < units.size(); ++i) {
        UpdateUnit &u = units[i];
        Run *run = m_runs[i].get();
        if (u.state != UnitState::Checking || run->client)
            continue;
        run->client = std::make_unique<MyNetwork>(nullptr);
        run->client->init(u.cfg.SN, cardflow::package_kind(u.cfg.ComName, u.cfg.RtxDev));
        QObject::connect(run->client.get(), &MyNetwork::signal_on_download_result, run->client.get(),
                         [run](int code) {
                             std::lock_guard<std::mutex> guard(run->lock);
                             run->checkResult = code;
                         },
                         Qt::DirectConnection);
        run->client->set_error_flag(false);
        run->client->start();
    }
}

bool UpdateRunner::take_checks(bool all)
{
    std::vector<UpdateUnit> &units = m_plan.units();
    add_runs();
    bool running = false;
    for (size_t i = 0; i < units.size(); ++i) {
        Run &run = *m_runs[i];
        if (!run.client)
            continue;
        if (!all && !run.client->isFinished()) {
            running = true;
            continue;
        }
        const QString why = run.client->failure_text();
        run.client.reset();   // aborts (a no-op once ended) and joins
        int code = -1;
        {
            std::lock_guard<std::mutex> guard(run.lock);
            code = run.checkResult;
        }
        units[i].state = state_after_check(code, m_interrupted);
        // Each unit says why its check failed (a station's log, update's
        // closing lines).
        if (units[i].state == UnitState::CheckFailed)
            units[i].note = QStringLiteral("package check failed: ")
                            + (why.isEmpty() ? QStringLiteral("no usable answer or package from the update server "
                                                              "(debuglog.txt has the details)")
                                             : why);
    }
    return !running;
}

// Starts one unit's run: its engine, or the 2.4 GHz job (one per process).
void UpdateRunner::start_upgrade(UpdateUnit &u, Run &run)
{
    Run *r = &run;
    auto progress = [r](int value) {
        std::lock_guard<std::mutex> guard(r->lock);
        r->progress = value;
    };
    auto finished = [r](bool ok, const QString &step) {
        std::lock_guard<std::mutex> guard(r->lock);
        // Exactly one result per run; anything later is not this run's.
        if (r->finished)
            return;
        r->finished = true;
        r->ok = ok;
        r->finishedMs = r->clock.elapsed();
        r->failedStep = step;
    };
    u.state = UnitState::Upgrading;
    run.clock.start();
    if (u.hid)
        run.watch.start_hid(0);
    UpgradeRecord record = history_unit_record(u.cfg);
    record.source = QStringLiteral("update");
    if (u.hid) {
        record.package_mcu = u.cfg.StdMcuVer;
        run.expected = readback::expect(u.port, u.serial, u.cfg.StdMcuVer, QString());
        run.history.begin(record);
        UpgradeHid *hid = UpgradeHid::get_instance();
        if (!m_hidContext)
            m_hidContext = std::make_unique<QObject>();
        QObject *hidContext = m_hidContext.get();
        // One job at a time: a run's signals reach its own unit only.
        QObject::disconnect(hid, nullptr, hidContext, nullptr);
        QObject::connect(hid, &UpgradeHid::signal_upg_progress, hidContext, progress, Qt::DirectConnection);
        // On the job's thread, which keeps its failed step before it reports.
        QObject::connect(hid, &UpgradeHid::signal_upg_finished, hidContext,
                         [finished](bool ok) { finished(ok, ok ? QString() : UpgradeHid::failed_step()); },
                         Qt::DirectConnection);
        m_hidStarted = hid_upgrade_job_start(hid_image_path());
        if (!m_hidStarted)
            finished(false, QStringLiteral("IAP, another job still running"));
        return;
    }
    run.engine = std::make_unique<UpgradeDev>(u.cfg.ComName, u.cfg.SN, char(u.cfg.RtxDev));
    QObject::connect(run.engine.get(), &UpgradeDev::signal_upg_progress, run.engine.get(), progress,
                     Qt::DirectConnection);
    QObject::connect(run.engine.get(), &UpgradeDev::signal_upg_stage, run.engine.get(),
                     [r](UpgradeDev::Stage stage) {
                         std::lock_guard<std::mutex> guard(r->lock);
                         r->stages.append(stage);
                     },
                     Qt::DirectConnection);
    QObject::connect(run.engine.get(), &UpgradeDev::signal_upg_finished, run.engine.get(),
                     [finished, engine = run.engine.get()](bool ok) {
                         finished(ok, ok ? QString() : engine->failed_step());
                     },
                     Qt::DirectConnection);
    _st_dev_ver_info versions = cardflow::run_version_record(u.cfg, false, false);
    run.watch.start(runestimate::shape_from_package(versions, u.cfg.RtxDev == 1), 0);
    record.package_mcu = versions.StdMcuVer;
    record.package_avd = versions.StdAvdVer;
    run.expected = readback::expect(u.port, u.serial, versions.StdMcuVer, versions.StdAvdVer);
    run.history.begin(record);
    run.engine->Start(versions);
}

void UpdateRunner::start_upgrades()
{
    if (m_dryRun)
        return;
    std::vector<UpdateUnit> &units = m_plan.units();
    add_runs();
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i].state == UnitState::Pending)
            start_upgrade(units[i], *m_runs[i]);
    }
}

void UpdateRunner::upgrade()
{
    if (m_dryRun)
        return;
    std::vector<UpdateUnit> &units = m_plan.units();
    add_runs();
    if (m_interrupted) {
        for (UpdateUnit &u : units) {
            if (u.state == UnitState::Pending)
                u.state = UnitState::Interrupted;
        }
        return;
    }
    start_upgrades();
    const bool inTime = wait_until(
        [&units] {
            for (const UpdateUnit &u : units) {
                if (u.state == UnitState::Upgrading)
                    return false;
            }
            return true;
        },
        upgrade_guard_ms());
    if (!inTime) {
        err_line("upgrades did not end in time; stopping them");
        stop_everything(UnitState::Failed);
        wait_until([] { return true; }, kTickMs);
    }
    for (auto &run : m_runs)
        run->engine.reset();
    if (m_hidStarted) {
        // The 2.4 GHz job cannot be stopped: after the guard time it is
        // waited for here, and its result is taken like any other.
        hid_upgrade_job_release();
        m_hidStarted = false;
        // Its read-back follows, bounded by its own wait.
        wait_until(
            [&units] {
                return std::none_of(units.begin(), units.end(),
                                    [](const UpdateUnit &u) { return u.state == UnitState::Upgrading; });
            },
            readback::come_back_wait_ms() + kReadBackSlackMs);
    }
    for (auto &run : m_runs)
        run->join_verifier();
    if (m_hidContext)
        QObject::disconnect(UpgradeHid::get_instance(), nullptr, m_hidContext.get(), nullptr);
    // A run that never reported is no upgrade.
    for (size_t i = 0; i < units.size(); ++i) {
        UpdateUnit &u = units[i];
        if (u.state != UnitState::Upgrading)
            continue;
        u.stop_upgrade(UnitState::Failed, m_runs[i]->clock.elapsed());
        m_runs[i]->history.finish(kHistoryFailed, QStringLiteral("no result"));
        m_view.result(u);
    }
    take_progress();
}

}  // namespace cli_engine
