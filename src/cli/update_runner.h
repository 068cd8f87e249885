#pragma once
// update: runs the plan. One update client per unit to check for its package,
// then one upgrade engine per serial unit and the 2.4 GHz IAP job, all at the
// same time; the main thread waits on its event loop, takes what the threads
// report and has the view draw it. Ctrl-C stops every engine at its next
// wait; a time guard stops whatever hangs.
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
    // Ctrl-C was taken by check() or upgrade(): the runs were stopped.
    bool interrupted() const { return m_interrupted; }

    // Asks the update server for every unit's package, all at once; units
    // that share a package wait for one download. Leaves each unit checked
    // (Pending: package ready, the version decision is the plan's).
    void check();
    // Upgrades every Pending unit at once (not on a dry run) and waits for
    // all of them; each run is recorded in the upgrade history.
    void upgrade();

private:
    struct Run;

    void add_runs();
    bool wait_until(const std::function<bool()> &done, qint64 guardMs);
    void tick();
    void stop_everything(UnitState reason);
    void take_finished();
    void take_progress();
    void start_upgrade(UpdateUnit &u, Run &run, QObject *hidContext, bool *hidStarted);

    UpdatePlan &m_plan;
    UpdateView &m_view;
    const bool m_dryRun;
    // One per unit of the plan, same order; made by check().
    std::vector<std::unique_ptr<Run>> m_runs;
    // Set by the signal watcher's action, on this (the main) thread.
    bool m_interrupt = false;
    bool m_interrupted = false;
    std::unique_ptr<QuitSignalWatcher> m_watcher;
};

}  // namespace cli_engine
