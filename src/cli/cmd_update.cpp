// update: brings every connected unit up to date at once, deciding for each
// unit exactly as its device card would (package kind, serial number,
// version decision and the version record of the run). The units and their
// plan, the runner of their threads and the view are parts of their own;
// this file wires them.
#include "cli/cmd_engine.h"

#include <vector>

#include "app/settingkeys.h"
#include "app/settingmanage.h"
#include "cli/discover.h"
#include "cli/offline_package.h"
#include "cli/update_plan.h"
#include "cli/update_runner.h"
#include "cli/update_view.h"
#include "cli/update_watch.h"
#include "net/mynetwork.h"
#include "package/upgradedirlock.h"
#include "package/upgvermanage.h"

// Printed for "update --help"; it documents both the one-shot run and the --watch station, with
// the plain output lines and the exit codes each form uses.
const char kCmdUpdateHelp[] =
    "update [--port PORT]... [--dry-run] [--rounds N] [--package FILE.zip]\n"
    "update --watch [--port PORT]... [--package FILE.zip]\n"
    "  Brings every connected unit up to date at once. Runs discovery (serial\n"
    "  ports and the 2.4 GHz HID device, N scan rounds, default 3), asks the\n"
    "  update server for each unit's package as its device card does (same\n"
    "  product kind, serial number and version decision), then upgrades every\n"
    "  unit whose versions differ, all at the same time: one upgrade engine per\n"
    "  serial unit, the 2.4 GHz device by in-application programming. Like the\n"
    "  program at its start, it first empties the download directory (Upgrade/\n"
    "  of the application directory) unless Config/LocalUpgrade is 1 or another\n"
    "  run is downloading or upgrading from it.\n"
    "  --port PORT  only the named units: repeat it or separate names by commas\n"
    "               (\"HID\" is the 2.4 GHz device); a name not found fails.\n"
    "  --dry-run    checks and shows what would be upgraded; sends no upgrade\n"
    "               command and leaves the download directory as it is.\n"
    "  --package FILE.zip  takes the package from this archive instead of the\n"
    "               update server (no network needed): it is checked and\n"
    "               unpacked into Upgrade/ as a download is, all or nothing,\n"
    "               and every unit is decided against it as its card would; a\n"
    "               unit it has nothing for is no-firmware. With --dry-run the\n"
    "               archive gets the same checks and is unpacked into a\n"
    "               temporary directory, removed afterwards: the installed\n"
    "               package stays as it is. Example:\n"
    "                 brevantse-upgrade update --package /media/usb/Upgrade_pack.zip\n"
    "  On a terminal one line per unit shows port, type, stage, percent and\n"
    "  the time left as the run goes on (the log then goes to debuglog.txt\n"
    "  only). Otherwise it prints plain lines:\n"
    "    the unit as \"list\" prints it, for every unit found\n"
    "    PORT<TAB>plan<TAB>DECISION<TAB>MCU<TAB>AVD<TAB>PACKAGE-MCU<TAB>PACKAGE-AVD\n"
    "        DECISION: upgrade, current, no-package, no-firmware, check-failed\n"
    "    PORT<TAB>stage STAGE                 when the stage changes: preparing,\n"
    "        mcu, dsp, avd, rtx, restarting, checking (the versions read back)\n"
    "    PORT<TAB>progress N\n"
    "    PORT<TAB>read-back<TAB>MCU<TAB>AVD   what the unit reports after its run\n"
    "    PORT<TAB>result ok|failed|interrupted\n"
    "  After a finished run each unit is identified again (on its port, or by\n"
    "  its serial number where it comes back under another name, within 30 s);\n"
    "  only one that reports the package's versions is upgraded.\n"
    "  Last comes a summary table: port, type, serial number, versions before\n"
    "  and after (MCU/AVD; after: as read back), result, seconds; then, on\n"
    "  standard error, why each failed unit failed. Results: upgraded, current,\n"
    "  no-package (the server offers none), no-firmware (nothing in the package\n"
    "  for the unit's hardware version), would-upgrade (dry run), failed,\n"
    "  check-failed, interrupted, not-found.\n"
    "  Ctrl-C stops every running upgrade engine at its next wait and reports\n"
    "  those units as interrupted; the 2.4 GHz device's programming cannot be\n"
    "  stopped midway and is waited for. A second Ctrl-C ends at once.\n"
    "  Exit 0 when every unit ends up current (upgraded, current, no-package,\n"
    "  no-firmware), 1 otherwise and when no unit was found, 2 on a usage\n"
    "  error, 130 when interrupted. With --dry-run: 0 when every unit could be\n"
    "  checked.\n"
    "  --watch      a station: keeps running and takes every unit plugged in\n"
    "               while it runs, as it comes, in parallel with the others:\n"
    "               checks it against the server (or the --package archive),\n"
    "               upgrades it when its versions differ and reads it back. A\n"
    "               unit that stays plugged in is taken once; one unplugged\n"
    "               during its run is interrupted and taken afresh when it\n"
    "               returns. On a terminal a table of the units present (stage,\n"
    "               percent, time left) and a tally (upgraded, current,\n"
    "               failed); otherwise one line per\n"
    "               event:\n"
    "    the unit as \"list\" prints it     a unit was plugged in\n"
    "    PORT<TAB>plan<TAB>...               its decision, as above\n"
    "    PORT<TAB>read-back<TAB>MCU<TAB>AVD\n"
    "    PORT<TAB>result ok|failed|interrupted\n"
    "    PORT<TAB>left                       the unit was unplugged\n"
    "    stopping                            the first Ctrl-C was taken\n"
    "    tally<TAB>upgraded N<TAB>current N<TAB>failed N   at the end\n"
    "               (no progress lines). Why a unit failed goes to standard\n"
    "               error at once. Ctrl-C stops taking new units and lets the\n"
    "               units taken end their runs; a second Ctrl-C interrupts them\n"
    "               as above; a third ends at once. Exit 0 when every unit seen\n"
    "               ended current (its last visit, by serial number), 1\n"
    "               otherwise, 130 when a second Ctrl-C interrupted runs. Every\n"
    "               run goes to the upgrade history. Example:\n"
    "                 brevantse-upgrade update --watch >>station.log\n";

using namespace cli_engine;

namespace {
// The Config/LocalUpgrade value that keeps the download directory as it is.
constexpr int kLocalUpgradeOn = 1;

// --port is Repeated so every occurrence is kept and read back with values(); the others are read
// once with value(), has() or flag().
const OptionTable kOptions{
    {"--port", OptionKind::Repeated},
    {"--rounds", OptionKind::Value},
    {"--dry-run", OptionKind::Flag},
    {"--package", OptionKind::Value},
    {"--watch", OptionKind::Flag},
};

// The units named with --port: each value a comma-separated list of names.
bool port_names(const Options &opts, QStringList *ports, QString *error)
{
    // Each occurrence is split on commas, each name trimmed and added only once, so "--port a,b
    // --port b,c" gives a, b, c in that order.
    for (const QString &value : opts.values("--port")) {
        for (const QString &name : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (!ports->contains(name.trimmed()))
                *ports << name.trimmed();
        }
        // A value that is empty or only blanks is a usage error; names added so far stay in ports,
        // but the caller stops anyway.
        if (value.trimmed().isEmpty()) {
            *error = "--port needs a value";
            return false;
        }
    }
    return true;
}

// What the program does at its start: a package left from an earlier run is
// not taken for the newest one. Another run that is downloading or upgrading
// from the directory keeps it (upgrade_dir_clear logs that).
void clear_download_dir()
{
    // Read as an integer: a missing or non-numeric setting reads as 0 and the directory is
    // emptied, so only exactly 1 keeps it.
    if (SettingManage::get_instance()->settings_get(QLatin1String(kKeyLocalUpgrade)).toInt() == kLocalUpgradeOn)
        return;
    // The same directory install_offline_package unpacks archives into.
    upgrade_dir_clear(UpgVerManage::get_instance()->get_upg_file_path());
}
}  // namespace

// Runs one update pass in this order: options, discovery, the plan of units, the package check
// (server or archive), the version decision, the parallel upgrade and the summary; --watch hands
// over to run_watch instead.
int cmd_update(const QStringList &args)
{
    Options opts;
    QStringList ports;
    QString error;
    int rounds = kDefaultRounds;
    // Each step runs only when the one before succeeded, so error holds the first failure's
    // message.
    if (!parse_options(args, kOptions, &opts, &error) || !port_names(opts, &ports, &error)
        || !parse_rounds(opts, &rounds, &error)) {
        err_line(error);
        return kExitUsage;
    }
    const bool dryRun = opts.flag("--dry-run");
    if (opts.flag("--watch")) {
        // has() tests presence only, so even "--rounds 3" is refused in watch mode.
        if (dryRun || opts.has("--rounds")) {
            err_line("--watch takes neither --dry-run nor --rounds");
            return kExitUsage;
        }
        // Watch mode never dry-runs, so the directory is always offered for emptying first;
        // without --package the archive path handed to run_watch is empty.
        clear_download_dir();
        return run_watch(WatchOptions{ports, opts.value("--package")});
    }

    UpdateView view(dryRun, UpdateView::output_is_terminal());
    UpdatePlan plan;
    // The runner is built from the plan and the view, so both exist before it.
    UpdateRunner runner(plan, view, dryRun);
    // A dry run changes nothing, not even the download directory.
    if (!dryRun)
        clear_download_dir();

    // The stop callback lets a Ctrl-C during discovery end the wait at its next slice instead of
    // after every round.
    const std::vector<_st_dev_probe_info> found =
        discover_units(rounds, [&runner] { return runner.interrupt_requested(); });
    // Checked again because discover_units returns normally when stopped early; no unit has been
    // planned yet when 130 is returned.
    if (runner.interrupt_requested()) {
        err_line("interrupted during discovery; nothing was changed");
        return kExitInterrupted;
    }
    // take() returns the --port names that no found unit matched; each gets its own line on
    // standard error.
    const QStringList missing = plan.take(found, ports);
    view.found(plan);
    for (const QString &name : missing)
        err_line("no unit found on " + name);
    // The exit code still comes from update_exit_code, passed the empty states and no
    // interruption.
    if (plan.empty()) {
        err_line("no unit found");
        return update_exit_code(plan.states(), dryRun, false);
    }

    // A dry run looks at the archive where it changes nothing.
    StagedPackage staged;
    if (opts.has("--package")) {
        // Instead of the server: one archive for every unit, unpacked as a
        // download is; the version decision below is the same.
        const bool ready = dryRun ? staged.stage(opts.value("--package"), &error)
                                  : install_offline_package(opts.value("--package"), &error);
        // A missing or broken archive does not end the run: every unit is still reported, with the
        // state a failed check gives.
        if (!ready)
            err_line(error);
        // Only units still waiting for a check get a result, the same ready or failed one for all,
        // since one archive serves every unit.
        for (UpdateUnit &u : plan.units()) {
            if (u.state == UnitState::Checking)
                u.state = state_after_check(ready ? MyNetwork::ResultReady : MyNetwork::ResultFailed, false);
        }
    } else {
        // Without an archive the runner asks the update server for each unit's package.
        runner.check();
    }
    // decide() sets each unit's decision against the package, given the staged directory, and
    // returns the ports whose package lacked a version file.
    for (const QString &port : plan.decide(staged.upgrade_dir()))
        err_line(port + ": the package has no version file");
    view.plan(plan);
    // Runs every unit marked for upgrade at the same time and returns once all have ended; a dry
    // run sends no upgrade command.
    runner.upgrade();
    view.finish(plan.units());
    view.summary(plan.units());
    // 130 when the runner was interrupted; otherwise 0 or 1 from the states, judged by dry-run
    // rules when dryRun is set.
    return update_exit_code(plan.states(), dryRun, runner.interrupted());
}
