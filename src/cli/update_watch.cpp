#include "cli/update_watch.h"

#include <QHash>
#include <QObject>
#include <QSet>

#include <memory>
#include <mutex>
#include <vector>

#include "cli/cmd_engine.h"
#include "cli/offline_package.h"
#include "cli/update_plan.h"
#include "cli/update_runner.h"
#include "cli/update_view.h"
#include "discovery/cardlookup.h"
#include "discovery/devprobeinfo.h"
#include "discovery/devtype.h"
#include "discovery/uartprobe.h"
#include "hid/hid_report.h"
#include "hid/hidapi_table.h"
#include "net/mynetwork.h"
#include "package/packagehold.h"
#include "package/upgradedirlock.h"
#include "package/upgvermanage.h"
#include "transport/uart.h"

namespace cli_engine {

namespace {
// The station runs until Ctrl-C: its wait has no end of its own.
constexpr qint64 kNoGuard = -1;

// Ports of the units the station holds: discovery does not probe them while
// they run (asked from discovery's scan thread).
std::mutex g_heldLock;
QSet<QString> g_held;

bool port_is_held(const QString &port)
{
    std::lock_guard<std::mutex> guard(g_heldLock);
    return g_held.contains(port);
}

void hold_port(const QString &port, bool held)
{
    std::lock_guard<std::mutex> guard(g_heldLock);
    if (held)
        g_held.insert(port);
    else
        g_held.remove(port);
}

// What discovery announces, from its scan threads; the main thread takes it
// once per tick.
class DiscoveryEvents
{
public:
    void found(const QList<_st_dev_probe_info> &list)
    {
        // Held at once, before discovery's next round: a probe of a unit
        // the station is about to take would set its line to the probe's
        // speed under the engine that just opened it, and take its answers.
        for (const _st_dev_probe_info &info : list)
            hold_port(QString::fromLatin1(dev_field_text(info.ComName)), true);
        std::lock_guard<std::mutex> guard(m_lock);
        for (const _st_dev_probe_info &info : list)
            m_found.push_back(info);
    }
    void left(const QString &port)
    {
        // At once, not at the next tick: the unit may be back on the same
        // name before then, and must be probed again.
        hold_port(port, false);
        std::lock_guard<std::mutex> guard(m_lock);
        m_left << port;
    }
    void take(std::vector<_st_dev_probe_info> *found, QStringList *left)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        found->swap(m_found);
        m_found.clear();
        left->swap(m_left);
        m_left.clear();
    }

private:
    std::mutex m_lock;
    std::vector<_st_dev_probe_info> m_found;
    QStringList m_left;
};

// A serial port that is no longer listed has been unplugged (the 2.4 GHz
// device's departure comes from its own scan).
bool port_listed(const QString &port)
{
    QStringList ports;
    Uart::uart_get_all_com(ports);
    return ports.contains(port);
}

// The 2.4 GHz device is on the bus, in its application mode or its boot
// loader. Only enumerates: the device is not opened.
bool hid_on_bus()
{
    const _cv_hid_api_t *api = cv_hid_api();
    const unsigned short ids[][2] = {{kHidAppVendorId, kHidAppProductId}, {kHidBootVendorId, kHidBootProductId}};
    for (const auto &id : ids) {
        hid_device_info *devs = api->enumerate(id[0], id[1]);
        const bool found = devs != nullptr;
        api->free_enumeration(devs);
        if (found)
            return true;
    }
    return false;
}

struct Tally
{
    int upgraded = 0;
    int current = 0;
    int failed = 0;

    void count(UnitState s)
    {
        if (s == UnitState::Upgraded)
            ++upgraded;
        else if (is_current(s))
            ++current;
        else
            ++failed;
    }
    QString live() const
    {
        return QStringLiteral("upgraded %1  current %2  failed %3").arg(upgraded).arg(current).arg(failed);
    }
    QString line() const
    {
        return QStringLiteral("tally\tupgraded %1\tcurrent %2\tfailed %3").arg(upgraded).arg(current).arg(failed);
    }
};

// The station's exit code, by visit: every visit that failed counts,
// whatever serial number it shares with another. Only a visit cut short by
// the unit leaving (interrupted) is made good by a later visit of the same
// unit that ended current, and "the same unit" needs a serial number that
// keys (dev_serial_is_key): a blank one never does.
class VisitOutcomes
{
public:
    void count(const QString &serial, UnitState s)
    {
        const bool key = dev_serial_is_key(serial);
        if (s == UnitState::Interrupted) {
            if (key)
                ++m_interrupted[serial];
            else
                ++m_failed;
        } else if (!is_current(s)) {
            ++m_failed;
        } else if (key && m_interrupted.value(serial) > 0) {
            --m_interrupted[serial];
        }
    }
    bool all_good() const
    {
        if (m_failed > 0)
            return false;
        for (int n : m_interrupted) {
            if (n > 0)
                return false;
        }
        return true;
    }

private:
    int m_failed = 0;
    QHash<QString, int> m_interrupted;   // by serial number
};

class Station
{
public:
    Station(const WatchOptions &options, bool packageReady, UpdatePlan &plan, UpdateView &view,
            UpdateRunner &runner)
        : m_options(options), m_packageReady(packageReady), m_plan(plan), m_view(view), m_runner(runner)
    {
    }

    // One step, after each tick of the runner; true once the station ends.
    bool step(DiscoveryEvents &events)
    {
        std::vector<_st_dev_probe_info> found;
        QStringList left;
        events.take(&found, &left);
        for (const QString &port : left)
            depart(port);
        if (!m_runner.draining() && !m_runner.interrupted()) {
            for (const _st_dev_probe_info &info : found)
                arrive(info);
        }
        decide();
        settle();
        if (m_runner.draining() && !m_stopping) {
            m_stopping = true;
            m_view.stopping();
        }
        m_view.set_footer(m_stopping ? m_tally.live() + QStringLiteral("  (stopping: no new units; Ctrl-C again interrupts)")
                                     : m_tally.live());
        // The units and the tally of this step, drawn together.
        m_view.draw(m_plan.units());
        return (m_runner.draining() || m_runner.interrupted()) && !busy();
    }

    int exit_code() const
    {
        if (m_runner.interrupted())
            return kExitInterrupted;
        return m_visits.all_good() ? kExitOk : kExitFailed;
    }
    const Tally &tally() const { return m_tally; }

private:
    UpdateUnit *present(const QString &port)
    {
        for (UpdateUnit &u : m_plan.units()) {
            if (u.port == port && !u.left)
                return &u;
        }
        return nullptr;
    }

    // A unit plugged in: held by the station until it leaves, so a unit that
    // stays is never taken twice.
    void arrive(const _st_dev_probe_info &info)
    {
        const QString port = QString::fromLatin1(dev_field_text(info.ComName));
        if (present(port) || (!m_options.ports.isEmpty() && !m_options.ports.contains(port)))
            return;
        m_plan.take({info}, QStringList());
        UpdateUnit &u = m_plan.units().back();
        hold_port(port, true);
        m_view.arrived(u);
        if (!m_options.package.isEmpty())
            u.state = state_after_check(m_packageReady ? MyNetwork::ResultReady : MyNetwork::ResultFailed, false);
        else
            m_runner.start_checks();
    }

    // A unit unplugged: a run in progress is stopped and counts as
    // interrupted; the unit is taken afresh when it returns.
    void depart(const QString &port)
    {
        std::vector<UpdateUnit> &units = m_plan.units();
        for (size_t i = 0; i < units.size(); ++i) {
            UpdateUnit &u = units[i];
            if (u.port != port || u.left)
                continue;
            // The 2.4 GHz device's run takes it to its boot loader and back:
            // it is away for a while but has not left. Really unplugged, it
            // is announced again once its run has ended.
            if (u.hid && u.state == UnitState::Upgrading)
                continue;
            u.left = true;
            m_view.left(u);
            if (u.state == UnitState::Upgrading || u.state == UnitState::Checking)
                m_runner.stop_unit(i, UnitState::Interrupted);
        }
    }

    // Units whose check ended: the version decision, as update makes it, and
    // the upgrade of those whose versions differ. Units taken before a first
    // Ctrl-C are still upgraded; one that left first is interrupted.
    void decide()
    {
        std::vector<UpdateUnit> &units = m_plan.units();
        std::vector<bool> fresh;
        for (const UpdateUnit &u : units)
            fresh.push_back(u.state == UnitState::Checking || u.state == UnitState::Pending);
        m_runner.take_checks();
        for (const QString &port : m_plan.decide())
            err_line(port + ": the package has no version file");
        bool start = false;
        for (size_t i = 0; i < units.size(); ++i) {
            UpdateUnit &u = units[i];
            if (!fresh[i] || u.state == UnitState::Checking)
                continue;
            const bool unfinished = u.state == UnitState::Pending || u.state == UnitState::CheckFailed;
            if (u.state == UnitState::Interrupted || (unfinished && (u.left || m_runner.interrupted()))) {
                u.state = UnitState::Interrupted;
                m_view.result(u);
                continue;
            }
            m_view.plan_line(u);
            if (u.state == UnitState::Pending)
                start = true;
        }
        if (start)
            m_runner.start_upgrades();
    }

    // Units that reached their outcome: counted once, their threads freed;
    // those that left are dropped.
    void settle()
    {
        std::vector<UpdateUnit> &units = m_plan.units();
        for (size_t i = 0; i < units.size(); ++i) {
            UpdateUnit &u = units[i];
            if (u.counted || u.state == UnitState::Checking || u.state == UnitState::Pending
                || u.state == UnitState::Upgrading)
                continue;
            u.counted = true;
            m_tally.count(u.state);
            m_visits.count(u.serial, u.state);
            if (!u.note.isEmpty())
                err_line(u.port + QStringLiteral(": ") + u.note);
            m_runner.release(i);
        }
        for (size_t i = units.size(); i-- > 0;) {
            if (units[i].counted && units[i].left)
                m_runner.erase(i);
        }
    }

    bool busy() const
    {
        for (const UpdateUnit &u : m_plan.units()) {
            if (u.state == UnitState::Checking || u.state == UnitState::Pending || u.state == UnitState::Upgrading)
                return true;
        }
        return false;
    }

    const WatchOptions &m_options;
    const bool m_packageReady;
    UpdatePlan &m_plan;
    UpdateView &m_view;
    UpdateRunner &m_runner;
    Tally m_tally;
    bool m_stopping = false;
    VisitOutcomes m_visits;
};
}  // namespace

int run_watch(const WatchOptions &options)
{
    bool packageReady = false;
    // An offline station keeps its package while it runs: no other station
    // swaps another one in, and nobody empties the directory under it.
    PackageHold hold(UpgVerManage::get_instance()->get_upg_file_path());
    std::unique_ptr<UpgradeDirLock> dirHeld;
    if (!options.package.isEmpty()) {
        QString error;
        if (!hold.take(&error)) {
            err_line(error);
            return kExitFailed;
        }
        dirHeld = std::make_unique<UpgradeDirLock>(UpgradeDirLock::Shared, UpgradeDirLock::kSharedWaitMs);
        if (!dirHeld->owns()) {
            err_line("the download directory is being emptied by another run");
            return kExitFailed;
        }
        // One archive for every unit that comes, unpacked once.
        packageReady = install_offline_package(options.package, &error);
        if (!packageReady) {
            err_line(error);
            return kExitFailed;
        }
    }

    UpdateView view(false, UpdateView::output_is_terminal());
    view.set_progress_lines(false);
    UpdatePlan plan;
    UpdateRunner runner(plan, view, false);
    runner.set_drain_first(true);
    runner.set_caller_draws(true);
    runner.set_gone_check(
        [](const UpdateUnit &u) { return u.left || (u.hid ? !hid_on_bus() : !port_listed(u.port)); });
    Station station(options, packageReady, plan, view, runner);

    DiscoveryEvents events;
    UartProbe *probe = UartProbe::get_instance();
    discovery_set_card_lookup(port_is_held);
    QObject context;
    QObject::connect(probe, &UartProbe::signal_find_dev, &context,
                     [&events, probe] { events.found(probe->get_dev_info_list()); }, Qt::DirectConnection);
    QObject::connect(probe, &UartProbe::signal_dev_move_out, &context,
                     [&events](const QString &port) { events.left(port); }, Qt::DirectConnection);
    probe->Start();

    runner.wait_until([&station, &events] { return station.step(events); }, kNoGuard);

    probe->Stop();
    QObject::disconnect(probe, nullptr, &context, nullptr);
    discovery_unset_card_lookup(port_is_held);
    {
        std::lock_guard<std::mutex> guard(g_heldLock);
        g_held.clear();
    }
    for (size_t i = 0; i < plan.units().size(); ++i)
        runner.release(i);
    view.finish(plan.units());
    out_line(station.tally().line());
    return station.exit_code();
}

}  // namespace cli_engine
