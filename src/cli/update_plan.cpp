/*
 * Builds the units of an update run from discovered devices and moves them out of Checking and
 * Pending. take() fills the units, state_after_check() turns each update-client result into a
 * state, and decide() settles Pending units against their package. The remaining functions turn
 * states into output text and the exit code, and UpdateUnit's methods record how a started upgrade
 * ended.
 */
#include "cli/update_plan.h"

#include <map>

#include "cardflow/cardflow.h"
#include "cli/cmd_engine.h"
#include "discovery/devtype.h"
#include "net/mynetwork.h"

namespace cli_engine {

void UpdateUnit::finish_upgrade(bool ok, qint64 ms)
{
    upgradeMs = ms;
    state = ok ? UnitState::Upgraded : UnitState::Failed;
    if (ok)
        cardflow::apply_successful_run(cfg, false, false);
}

void UpdateUnit::note_read_back(const QString &mcu, const QString &avd)
{
    readBack = true;
    readBackMcu = mcu;
    readBackAvd = avd;
    cfg.McuVer = mcu;
    // A hid unit keeps its stored AVD version; only its MCU version is replaced by the one read
    // back.
    if (!hid)
        cfg.AvdVer = avd;
}

void UpdateUnit::stop_upgrade(UnitState reason, qint64 ms)
{
    state = reason;
    upgradeMs = ms;
}

bool is_current(UnitState s)
{
    // Upgraded counts with the no-work states, so a run whose units all upgraded or needed nothing
    // exits 0.
    return s == UnitState::Current || s == UnitState::NoPackage || s == UnitState::NoFirmware
           || s == UnitState::Upgraded;
}

const char *result_text(UnitState s, bool dryRun)
{
    switch (s) {
    // A unit still Checking at the summary had its check cut short, so it reads like Interrupted.
    case UnitState::Checking: return "interrupted";
    case UnitState::CheckFailed: return "check-failed";
    case UnitState::NoPackage: return "no-package";
    case UnitState::NoFirmware: return "no-firmware";
    case UnitState::Current: return "current";
    case UnitState::Pending: return dryRun ? "would-upgrade" : "pending";
    case UnitState::Upgrading: return "upgrading";
    case UnitState::Upgraded: return "upgraded";
    case UnitState::Failed: return "failed";
    case UnitState::Interrupted: return "interrupted";
    case UnitState::NotFound: return "not-found";
    }
    return "";
}

const char *plan_text(UnitState s)
{
    switch (s) {
    case UnitState::Pending: return "upgrade";
    case UnitState::Current: return "current";
    case UnitState::NoPackage: return "no-package";
    case UnitState::NoFirmware: return "no-firmware";
    // Checking, Upgrading, Failed, Interrupted and NotFound all read as check-failed in a plan
    // line.
    default: return "check-failed";
    }
}

QString versions_text(const QString &mcu, const QString &avd)
{
    if (mcu.isEmpty() && avd.isEmpty())
        return QStringLiteral("-");
    // ("1.2", "") gives "1.2", ("1.2", "3.4") gives "1.2/3.4", and ("", "3.4") gives "/3.4".
    return avd.isEmpty() ? mcu : mcu + QLatin1Char('/') + avd;
}

UnitState state_after_check(int checkResult, bool interrupted)
{
    // A ready or no-package result that already arrived stands despite the interruption. Any other
    // code, such as -1 when no result came, becomes Interrupted.
    if (interrupted && checkResult != MyNetwork::ResultReady && checkResult != MyNetwork::ResultNoPackage)
        return UnitState::Interrupted;
    if (checkResult == MyNetwork::ResultReady)
        return UnitState::Pending;   // the version decision follows
    if (checkResult == MyNetwork::ResultNoPackage)
        return UnitState::NoPackage;
    return UnitState::CheckFailed;
}

int update_exit_code(const QVector<UnitState> &states, bool dryRun, bool interrupted)
{
    if (interrupted)
        return kExitInterrupted;
    if (states.isEmpty())
        return kExitFailed;
    for (UnitState s : states) {
        // A dry run passes every state except CheckFailed and NotFound, Pending included. So
        // [Pending, Current] exits 0 in a dry run but 1 in a real one.
        const bool fine = dryRun ? (s != UnitState::CheckFailed && s != UnitState::NotFound) : is_current(s);
        if (!fine)
            return kExitFailed;
    }
    return kExitOk;
}

namespace {
UpdateUnit unit_for(const _st_dev_probe_info &info)
{
    UpdateUnit u;
    u.info = info;
    u.cfg = cardflow::card_cfg_for(info);
    // This port name is what take() matches against the names given with --port.
    u.port = u.cfg.ComName;
    u.type = QString::fromLatin1(dev_field_text(info.DevType));
    if (u.type.isEmpty())
        u.type = QStringLiteral("-");
    u.serial = dev_serial_text(info);
    u.beforeMcu = u.cfg.McuVer;
    u.beforeAvd = u.cfg.AvdVer;
    u.hid = cardflow::is_hid(u.cfg.ComName);
    return u;
}
}  // namespace

QStringList UpdatePlan::take(const std::vector<_st_dev_probe_info> &found, const QStringList &ports)
{
    QStringList seen;
    for (const _st_dev_probe_info &info : found) {
        UpdateUnit u = unit_for(info);
        // With ports named, units on other ports are dropped; with none named, every unit is kept.
        if (!ports.isEmpty() && !ports.contains(u.port))
            continue;
        seen << u.port;
        m_units.push_back(std::move(u));
    }
    QStringList missing;
    // A name given twice and not found yields two NotFound units and appears twice in the returned
    // list.
    for (const QString &name : ports) {
        if (seen.contains(name))
            continue;
        missing << name;
        UpdateUnit u;
        u.port = name;
        u.state = UnitState::NotFound;
        m_units.push_back(std::move(u));
    }
    return missing;
}

QVector<UnitState> UpdatePlan::states() const
{
    QVector<UnitState> list;
    for (const UpdateUnit &u : m_units)
        list << u.state;
    return list;
}

QStringList UpdatePlan::decide(const QString &upgradeDir)
{
    QStringList noVersionFile;
    // Each package is opened once and decides every unit that uses it (the
    // 2.4 GHz device's, and the headset package of every serial unit).
    std::map<bool, std::pair<bool, FirmwarePackage>> packages;
    for (UpdateUnit &u : m_units) {
        if (u.state != UnitState::Pending)
            continue;
        const bool hid = cardflow::is_hid(u.cfg.ComName);
        if (!packages.count(hid)) {
            FirmwarePackage package;
            // An empty upgradeDir opens the package in the download directory; otherwise the
            // package in the given tree is opened.
            const bool opened = upgradeDir.isEmpty() ? cardflow::open_unit_package(u.cfg.ComName, &package)
                                                     : cardflow::open_unit_package(u.cfg.ComName, upgradeDir, &package);
            packages[hid] = {opened, package};
        }
        if (!packages[hid].first) {
            noVersionFile << u.port;
            u.state = UnitState::CheckFailed;
        } else {
            // The package's versions go into the unit's cfg before package_lacks_unit and
            // version_page examine it.
            cardflow::read_package_versions(u.cfg, packages[hid].second);
            if (cardflow::package_lacks_unit(u.cfg))
                u.state = UnitState::NoFirmware;
            else if (cardflow::version_page(u.cfg) == PAGE_NEED_UPGRADE)
                u.state = UnitState::Pending;
            else
                u.state = UnitState::Current;
        }
        // The due flags are set for CheckFailed units too, from whatever versions cfg holds. For
        // example, StdMcuVer "2.0" against McuVer "1.9" gives mcuDue true; a hid unit never gets
        // radioDue.
        u.mcuDue = u.cfg.StdMcuVer != u.cfg.McuVer;
        u.radioDue = !u.hid && u.cfg.StdAvdVer != u.cfg.AvdVer;
    }
    return noVersionFile;
}

}  // namespace cli_engine
