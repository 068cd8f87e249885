/*
 * Turns the units of an update plan into output: plain tab-separated lines for scripts, or, when
 * live, a block with one line per unit that is redrawn in place with terminal escape codes. Every
 * plain-line method returns early when live, and draw() returns early when not, so a run gets one
 * style; summary() prints in both. progress() and stage() remember the last value printed for each
 * port, so a repeated value prints nothing. draw() keeps the last block and its line count so the
 * next draw can move back up over it, and finish() drops that count so later output goes below.
 */
#include "cli/update_view.h"

#include <QStringList>
#include <QVector>

#include <cstdio>
#include <unistd.h>

#include "cli/clilog.h"
#include "cli/cmd_engine.h"
#include "upgrade/runestimate.h"

namespace cli_engine {

namespace {
// The stage a unit's upgrade is in, as a person reads it; before the run
// reports one, the stage it starts with.
QString running_stage(const UpdateUnit &u)
{
    // A stage reported by the run wins; before one arrives, a 2.4 GHz unit shows "mcu" and a
    // serial unit shows "preparing".
    if (!u.stage.isEmpty())
        return u.stage;
    if (u.hid)
        return QStringLiteral("mcu");
    return QStringLiteral("preparing");
}
}  // namespace

UpdateView::UpdateView(bool dryRun, bool live) : m_dryRun(dryRun), m_live(live)
{
    // Console logging is silenced only when the view is live and standard error is also a
    // terminal; a redirected standard error keeps receiving log lines.
    if (m_live && isatty(STDERR_FILENO) == 1)
        cli_quiet_console(true);
}

bool UpdateView::output_is_terminal()
{
    return isatty(fileno(cli_out())) == 1;
}

void UpdateView::found(const UpdatePlan &plan)
{
    if (m_live)
        return;
    for (const UpdateUnit &u : plan.units()) {
        // Units that were not found get no line.
        if (u.state != UnitState::NotFound)
            out_line(unit_line(u.info));
    }
}

void UpdateView::arrived(const UpdateUnit &unit)
{
    if (!m_live)
        out_line(unit_line(unit.info));
}

void UpdateView::left(const UpdateUnit &unit)
{
    if (!m_live)
        out_line(unit.port + QStringLiteral("\tleft"));
}

void UpdateView::stopping()
{
    if (!m_live)
        out_line(QStringLiteral("stopping"));
}

void UpdateView::plan(const UpdatePlan &plan)
{
    if (m_live)
        return;
    for (const UpdateUnit &u : plan.units()) {
        // Units that were not found or were interrupted before their plan get no plan line.
        if (u.state == UnitState::NotFound || u.state == UnitState::Interrupted)
            continue;
        plan_line(u);
    }
}

void UpdateView::plan_line(const UpdateUnit &u)
{
    if (m_live)
        return;
    out_line(QStringList{u.port, QStringLiteral("plan"), QString::fromLatin1(plan_text(u.state)), u.cfg.McuVer,
                         u.cfg.AvdVer, u.cfg.StdMcuVer, u.cfg.StdAvdVer}
                 .join(QLatin1Char('\t')));
}

void UpdateView::progress(const UpdateUnit &unit)
{
    if (m_live || !m_progressLines)
        return;
    const auto shown = m_shownProgress.constFind(unit.port);
    // The first report for a port always prints; after that only a change does, so 40, 40, 41
    // prints two lines.
    if (shown != m_shownProgress.constEnd() && *shown == unit.progress)
        return;
    m_shownProgress[unit.port] = unit.progress;
    out_line(unit.port + QStringLiteral("\tprogress %1").arg(unit.progress));
}

void UpdateView::stage(const UpdateUnit &unit)
{
    if (m_live || !m_progressLines || unit.stage.isEmpty())
        return;
    const auto shown = m_shownStage.constFind(unit.port);
    if (shown != m_shownStage.constEnd() && *shown == unit.stage)
        return;
    m_shownStage[unit.port] = unit.stage;
    out_line(unit.port + QStringLiteral("\tstage ") + unit.stage);
}

void UpdateView::result(const UpdateUnit &unit)
{
    if (m_live)
        return;
    if (unit.readBack) {
        // The AVD column stays empty for a 2.4 GHz unit, which has no AVD version.
        out_line(QStringList{unit.port, QStringLiteral("read-back"), unit.readBackMcu,
                             unit.hid ? QString() : unit.readBackAvd}
                     .join('\t'));
    }
    // Every state other than Upgraded or Interrupted reads "failed".
    const char *text = unit.state == UnitState::Upgraded      ? "ok"
                       : unit.state == UnitState::Interrupted ? "interrupted"
                                                              : "failed";
    out_line(unit.port + QStringLiteral("\tresult ") + QLatin1String(text));
}

void UpdateView::waiting_for_unstoppable(const UpdateUnit &unit)
{
    if (!m_live)
        err_line(unit.port + ": the 2.4 GHz device's programming cannot be stopped midway; waiting for it");
}

QString UpdateView::stage_text(const UpdateUnit &u) const
{
    if (u.state == UnitState::Checking)
        return QStringLiteral("checking");
    if (u.state == UnitState::Pending)
        return m_dryRun ? QStringLiteral("would upgrade") : QStringLiteral("waiting");
    if (u.state != UnitState::Upgrading)
        return QString::fromLatin1(result_text(u.state, m_dryRun));
    // "verifying" shows only until the run reports a stage of its own.
    if (u.verifying && u.stage.isEmpty())
        return QStringLiteral("verifying");
    return running_stage(u);
}

QString UpdateView::live_line(const UpdateUnit &u) const
{
    QString percent;
    // An interrupted unit shows a percentage only if its upgrade had started, which a recorded
    // upgrade time shows.
    if (u.state == UnitState::Upgrading || u.state == UnitState::Upgraded || u.state == UnitState::Failed
        || (u.state == UnitState::Interrupted && u.upgradeMs != kNoTime))
        percent = QString::number(u.progress) + QLatin1Char('%');
    // Time left while it runs: the percentage alone stands still for seconds.
    QString left;
    if (u.state == UnitState::Upgrading && u.leftMs != kNoTime)
        left = runestimate::format_left(u.leftMs) + QStringLiteral(" left");
    // Negative widths left-align port, type and stage in 16, 14 and 14 columns, and the percentage
    // is right-aligned in 4; trimmed() removes trailing spaces when no time left is shown.
    return QStringLiteral("%1 %2 %3 %4  %5")
        .arg(u.port, -16)
        .arg(u.type, -14)
        .arg(stage_text(u), -14)
        .arg(percent, 4)
        .arg(left)
        .trimmed();
}

// One line per unit, drawn again in place.
void UpdateView::draw(const std::vector<UpdateUnit> &units)
{
    if (!m_live || (units.empty() && m_footer.isEmpty()))
        return;
    QByteArray lines;
    for (const UpdateUnit &u : units)
        lines += "\r\033[K" + live_line(u).toLocal8Bit() + "\n";
    if (!m_footer.isEmpty())
        lines += "\r\033[K" + m_footer.toLocal8Bit() + "\n";
    // A block identical to the last one is not written again, so frequent ticks cause no flicker.
    if (m_drawnLines > 0 && lines == m_drawn)
        return;
    QByteArray text;
    // Moves the cursor up over the previous block: three units plus a footer gives ESC[4A.
    if (m_drawnLines > 0)
        text += "\033[" + QByteArray::number(m_drawnLines) + "A";
    text += lines;
    const int drawing = int(units.size()) + (m_footer.isEmpty() ? 0 : 1);
    // A station's table shrinks as units leave: clear what is left below.
    if (m_drawnLines > drawing)
        text += "\033[J";
    m_drawn = lines;
    m_drawnLines = drawing;
    std::fwrite(text.constData(), 1, size_t(text.size()), cli_out());
    std::fflush(cli_out());
}

void UpdateView::finish(const std::vector<UpdateUnit> &units)
{
    draw(units);
    // With the count at zero, the next draw neither moves up nor skips an unchanged block, so it
    // starts below.
    m_drawnLines = 0;
}

void UpdateView::summary(const std::vector<UpdateUnit> &units) const
{
    const QStringList header{"PORT", "TYPE", "SERIAL", "BEFORE", "AFTER", "RESULT", "SECONDS"};
    QList<QStringList> rows;
    for (const UpdateUnit &u : units) {
        const bool found = u.state != UnitState::NotFound;
        const QString seconds =
            u.upgradeMs == kNoTime ? QStringLiteral("-") : QString::number(double(u.upgradeMs) / 1000.0, 'f', 1);
        rows << QStringList{u.port,
                            found ? u.type : QStringLiteral("-"),
                            found ? u.serial : QStringLiteral("-"),
                            found ? versions_text(u.beforeMcu, u.beforeAvd) : QStringLiteral("-"),
                            found ? versions_text(u.cfg.McuVer, u.hid ? QString() : u.cfg.AvdVer)
                                  : QStringLiteral("-"),
                            QString::fromLatin1(result_text(u.state, m_dryRun)),
                            seconds};
    }
    // Each column is as wide as its widest cell or header; line() pads every cell except the last
    // to that width plus two.
    QVector<int> widths(header.size());
    for (int c = 0; c < header.size(); ++c) {
        widths[c] = header[c].size();
        for (const QStringList &r : rows)
            widths[c] = qMax(widths[c], r[c].size());
    }
    auto line = [&widths](const QStringList &cells) {
        QString text;
        for (int c = 0; c < cells.size(); ++c)
            text += c + 1 < cells.size() ? cells[c].leftJustified(widths[c] + 2) : cells[c];
        return text;
    };
    out_line(QString());
    out_line(line(header));
    for (const QStringList &r : rows)
        out_line(line(r));
    // Notes go to standard error after the table, so standard output holds only the table rows.
    for (const UpdateUnit &u : units) {
        if (!u.note.isEmpty())
            err_line(u.port + QStringLiteral(": ") + u.note);
    }
}

}  // namespace cli_engine
