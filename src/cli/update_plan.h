#pragma once
// update: the units of one run and their plan. Each unit is decided exactly
// as its device card would (package kind, serial number, version decision);
// this part holds the decisions and the exit-code rule and runs no thread.
// The runner (cli/update_runner.h) moves the units through their states, the
// view (cli/update_view.h) shows them.
#include <QString>
#include <QStringList>
#include <QVector>

#include <vector>

#include "cardflow/cardflow.h"
#include "discovery/devprobeinfo.h"

namespace cli_engine {

enum class UnitState {
    Checking,     // the update client runs
    CheckFailed,  // the client failed, or the package holds no version file
    NoPackage,    // the server offers none: nothing to do, as the card shows
    NoFirmware,   // the package has nothing for the unit's hardware version
    Current,      // the unit runs the package's versions
    Pending,      // versions differ: upgrade due (a dry run stops here)
    Upgrading,
    Upgraded,
    Failed,
    Interrupted,
    NotFound,     // named with --port, not found
};

// Milliseconds of a unit that never started an upgrade.
constexpr qint64 kNoTime = -1;

struct UpdateUnit
{
    _st_dev_probe_info info{};
    _st_DevCardDialog_Cfg cfg;
    QString port;
    QString type;
    QString serial;
    QString beforeMcu;
    QString beforeAvd;
    bool hid = false;
    bool mcuDue = false;     // the MCU and DSP stage will run
    bool radioDue = false;   // the AVD or RTX stage will run
    UnitState state = UnitState::Checking;
    // Last progress of its upgrade, as the runner last took it.
    int progress = 0;
    // The stage of its upgrade as a person reads it (cardflow/runwatch.h:
    // "preparing", "mcu", "dsp", "avd", "rtx", "restarting", "checking"),
    // empty before its upgrade starts.
    QString stage;
    // Time its upgrade has left (model of the protocol, corrected as it goes), ms.
    qint64 leftMs = kNoTime;
    // From the start of its upgrade to its result.
    qint64 upgradeMs = kNoTime;
    // The engine finished; the unit is being identified again.
    bool verifying = false;
    // The unit answered after its run with these versions.
    bool readBack = false;
    QString readBackMcu;
    QString readBackAvd;
    // Why a finished run is no upgrade (read-back), for the user.
    QString note;
    // A station (update --watch): the unit left its port; its outcome was
    // counted in the tally.
    bool left = false;
    bool counted = false;

    // The run ended: upgraded (the unit now holds the package's versions,
    // as a card shows them after success) or failed.
    void finish_upgrade(bool ok, qint64 ms);
    // What the unit reported when it was identified again after its run:
    // its versions from then on.
    void note_read_back(const QString &mcu, const QString &avd);
    // A run that was stopped before it reported.
    void stop_upgrade(UnitState reason, qint64 ms);
};

// True for the states the run leaves a unit in when nothing more is to do.
bool is_current(UnitState s);
// The summary's result column.
const char *result_text(UnitState s, bool dryRun);
// The decision column of a plan line.
const char *plan_text(UnitState s);
// "MCU/AVD", the MCU alone without an AVD version, "-" without either.
QString versions_text(const QString &mcu, const QString &avd);

// The state a unit's update-client result leads to (MyNetwork::Result*);
// a run interrupted meanwhile keeps only the results that had arrived.
UnitState state_after_check(int checkResult, bool interrupted);

// The exit code of the command for the final states of its units: 130 when
// interrupted, 1 without units, else 0 when every unit ends up current
// (with a dry run: could be checked), 1 otherwise.
int update_exit_code(const QVector<UnitState> &states, bool dryRun, bool interrupted);

class UpdatePlan
{
public:
    // The units found (in discovery order) that ports names, all of them
    // when ports is empty; then one NotFound unit per name not found, whose
    // names are returned.
    QStringList take(const std::vector<_st_dev_probe_info> &found, const QStringList &ports);

    bool empty() const { return m_units.empty(); }
    std::vector<UpdateUnit> &units() { return m_units; }
    const std::vector<UpdateUnit> &units() const { return m_units; }
    QVector<UnitState> states() const;

    // The version decision of each unit whose package is ready, one after
    // the other: the version store holds one version file at a time.
    // Returns the ports whose package has no version file. upgradeDir, when
    // given, stands for the download directory (a package looked at without
    // being installed).
    QStringList decide(const QString &upgradeDir = QString());

private:
    std::vector<UpdateUnit> m_units;
};

}  // namespace cli_engine
