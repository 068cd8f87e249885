#pragma once
// update: what the run shows. On a terminal one line per unit (port, type,
// stage, percent), drawn again in place as the run goes on; otherwise plain
// lines for scripts: the unit lines of "list", a plan line per unit, progress
// and result lines. Both end with the summary table. Main thread only: it
// reads the units, never the engines.
#include <QByteArray>
#include <QHash>
#include <QString>

#include <vector>

#include "cli/update_plan.h"

namespace cli_engine {

class UpdateView
{
public:
    // live: draw the live lines (standard output is a terminal); they then
    // own the terminal, and the log goes to its file only.
    UpdateView(bool dryRun, bool live);

    // Whether standard output is a terminal.
    static bool output_is_terminal();
    bool live() const { return m_live; }

    // Plain lines: each unit found, as "list" prints it.
    void found(const UpdatePlan &plan);
    // Plain lines, a station: a unit plugged in (as "list" prints it) and
    // a unit unplugged ("PORT<TAB>left").
    void arrived(const UpdateUnit &unit);
    void left(const UpdateUnit &unit);
    // Plain lines, a station: the first Ctrl-C was taken ("stopping").
    void stopping();
    // Plain lines: the decision and versions of each unit checked.
    void plan(const UpdatePlan &plan);
    // Plain lines: the decision and versions of one unit.
    void plan_line(const UpdateUnit &unit);
    // Plain lines: no progress lines (a station's log keeps one line per
    // event).
    void set_progress_lines(bool on) { m_progressLines = on; }
    // Live lines: a last line below the units (a station's tally).
    void set_footer(const QString &footer) { m_footer = footer; }
    // Plain lines: the unit's progress, when it changed.
    void progress(const UpdateUnit &unit);
    // Plain lines: the stage of the unit's upgrade ("PORT<TAB>stage NAME"),
    // when it changed.
    void stage(const UpdateUnit &unit);
    // Plain lines: the result of the unit's upgrade, by its state.
    void result(const UpdateUnit &unit);
    // Plain output: a 2.4 GHz programming that a stop waits for.
    void waiting_for_unstoppable(const UpdateUnit &unit);
    // Live lines: draws them again when anything changed.
    void draw(const std::vector<UpdateUnit> &units);
    // Live lines: the last drawing stays, whatever is written next goes below.
    void finish(const std::vector<UpdateUnit> &units);
    // The table that ends every run.
    void summary(const std::vector<UpdateUnit> &units) const;

private:
    QString live_line(const UpdateUnit &u) const;
    QString stage_text(const UpdateUnit &u) const;

    const bool m_dryRun;
    const bool m_live;
    bool m_progressLines = true;
    QString m_footer;
    QHash<QString, int> m_shownProgress;   // by port, plain lines
    QHash<QString, QString> m_shownStage;  // by port, plain lines
    int m_drawnLines = 0;
    QByteArray m_drawn;
};

}  // namespace cli_engine
