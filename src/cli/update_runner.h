#pragma once
// update: runs the plan. One update client per unit to check for its package,
// then one upgrade engine per serial unit and the 2.4 GHz IAP job, all at the
// same time; the main thread waits on its event loop, takes what the threads
// report and has the view draw it. Ctrl-C stops every engine at its next
// wait; a time guard stops whatever hangs.
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "cli/update_plan.h"

class QObject;
class QuitSignalWatcher;

namespace cli_engine {

class UpdateView;

class UpdateRunner
{
public:
    // Takes over Ctrl-C from here on (see interrupt_requested()).
    UpdateRunner(UpdatePlan &plan, UpdateView &view, bool dryRun);
    ~UpdateRunner();

    // Ctrl-C was pressed (also before check(), e.g. during discovery).
    bool interrupt_requested() const { return m_interrupt; }
    // The same as a flag a long step (an archive's unpack) can watch; it
    // turns true while that step processes events.
    const std::atomic<bool> *interrupt_flag() const { return &m_interrupt; }
    // Ctrl-C was taken by check() or upgrade(): the runs were stopped.
    bool interrupted() const { return m_interrupted; }

    // Asks the update server for every unit's package, all at once; units
    // that share a package wait for one download. Leaves each unit checked
    // (Pending: package ready, the version decision is the plan's).
    void check();
    // Upgrades every Pending unit at once (not on a dry run) and waits for
    // all of them; each run is recorded in the upgrade history.
    void upgrade();

    // The steps of check() and upgrade() one by one, for a station whose
    // units come and go while others run (update --watch). The main thread
    // calls them between ticks; none of them waits.
    //
    // Starts the update client of every Checking unit that has none.
    void start_checks();
    // Takes the result of every client that ended (all of them, joined,
    // when all is true); true when no client runs any more.
    bool take_checks(bool all = false);
    // Starts the upgrade of every Pending unit (not on a dry run).
    void start_upgrades();
    // One look at the units: Ctrl-C, ended runs and their read-back,
    // progress; then the view draws them.
    void tick();
    // Waits on the event loop, ticking, until done() or the guard time.
    bool wait_until(const std::function<bool()> &done, qint64 guardMs);
    // Stops unit i's client, engine or read-back; a run stopped before it
    // reported ends in reason (the 2.4 GHz job is left to end by itself).
    void stop_unit(size_t i, UnitState reason);
    // Frees the threads of unit i, whose run ended: its engine, its
    // read-back and the 2.4 GHz job.
    void release(size_t i);
    // Drops unit i and its run from the plan (a unit that ended and left).
    void erase(size_t i);

    // A first Ctrl-C only sets draining(): the caller stops taking new units
    // and lets the runs end; a second one stops them as interrupt does.
    void set_drain_first(bool on) { m_drainFirst = on; }
    bool draining() const { return m_draining; }
    // The caller draws the view after its own step (a station, whose tally
    // below the table must be of the same step as the units above it):
    // tick() then leaves the drawing out.
    void set_caller_draws(bool on) { m_callerDraws = on; }
    // Whether a unit has left its port. A run that fails, or whose unit
    // does not answer its read-back, on a unit that left was interrupted
    // (unplugged), not failed.
    void set_gone_check(std::function<bool(const UpdateUnit &)> gone) { m_gone = std::move(gone); }

private:
    struct Run;

    void add_runs();
    void stop_everything(UnitState reason);
    void take_finished();
    void take_progress();
    void start_upgrade(UpdateUnit &u, Run &run);
    bool gone(const UpdateUnit &u) const { return m_gone && m_gone(u); }

    UpdatePlan &m_plan;
    UpdateView &m_view;
    const bool m_dryRun;
    // One per unit of the plan, same order; made by check().
    std::vector<std::unique_ptr<Run>> m_runs;
    // Set by the signal watcher's action, on this (the main) thread.
    std::atomic<bool> m_interrupt{false};
    bool m_interrupted = false;
    bool m_drainFirst = false;
    bool m_draining = false;
    bool m_callerDraws = false;
    std::function<bool(const UpdateUnit &)> m_gone;
    std::unique_ptr<QuitSignalWatcher> m_watcher;
    // Receives the 2.4 GHz job's signals while one of its runs is going.
    std::unique_ptr<QObject> m_hidContext;
    bool m_hidStarted = false;
};

}  // namespace cli_engine
