/*
 * Turns RunResult records into JSON and back, and into two plain-text tables for a series of runs.
 * to_json writes every measured field plus the derived ratio and CPU share. It leaves out an empty
 * note, and leaves out both the error list and the longest still time when there are no time-left
 * errors. from_json reads the same keys back, giving zero or empty for absent ones. format_table
 * compares each multi-unit row with the first successful one-unit run of its kind in the same
 * list, and format_left_table lists only runs that carry exactly three time-left errors.
 */
#include "benchreport.h"

#include <QJsonArray>
#include <QJsonValue>

namespace bench {

QJsonObject RunResult::to_json() const
{
    QJsonObject o;
    o["kind"] = kind;
    o["units"] = units;
    o["ok"] = ok;
    if (!note.isEmpty())
        o["note"] = note;
    o["wall_s"] = wall_s;
    o["floor_s"] = floor_s;
    o["line_s"] = line_s;
    o["pause_s"] = pause_s;
    o["chip_s"] = chip_s;
    // ratio and cpu_per_wall are written for readers of the JSON only; from_json does not read
    // them back, since ratio() and cpu_share() recompute them from wall_s, floor_s and cpu_s.
    o["ratio"] = ratio();
    o["cpu_s"] = cpu_s;
    o["cpu_per_wall"] = cpu_share();
    o["peak_rss_mib"] = peak_rss_mib;
    if (!left_errors.isEmpty()) {
        QJsonArray errors;
        for (double e : left_errors)
            errors.append(e);
        o["left_errors"] = errors;
        // longest_still_s is written only together with the errors, so a run whose time left was
        // not measured has neither key.
        o["longest_still_s"] = longest_still_s;
    }
    return o;
}

RunResult RunResult::from_json(const QJsonObject &o)
{
    RunResult r;
    r.kind = o["kind"].toString();
    r.units = o["units"].toInt();
    r.ok = o["ok"].toBool();
    r.note = o["note"].toString();
    r.wall_s = o["wall_s"].toDouble();
    r.floor_s = o["floor_s"].toDouble();
    r.line_s = o["line_s"].toDouble();
    r.pause_s = o["pause_s"].toDouble();
    r.chip_s = o["chip_s"].toDouble();
    r.cpu_s = o["cpu_s"].toDouble();
    r.peak_rss_mib = o["peak_rss_mib"].toDouble();
    // A missing key gives an empty array, so left_errors stays empty and format_left_table skips
    // the run.
    for (const QJsonValue &e : o["left_errors"].toArray())
        r.left_errors.append(e.toDouble());
    r.longest_still_s = o["longest_still_s"].toDouble();
    return r;
}

namespace {

// Returns the first successful one-unit run of the kind, or null; the pointer points into runs, so
// it is valid only while that list is unchanged.
const RunResult *single_unit_run(const QList<RunResult> &runs, const QString &kind)
{
    for (const RunResult &r : runs) {
        if (r.kind == kind && r.units == 1 && r.ok)
            return &r;
    }
    return nullptr;
}

// Fixed-point text right-justified to width, e.g. cell(2.3456, 3, 6) gives " 2.346"; longer text
// is not cut.
QString cell(double value, int precision, int width)
{
    return QString::number(value, 'f', precision).rightJustified(width);
}

}  // namespace

QString format_table(const QList<RunResult> &runs)
{
    QString out = QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11\n")
                      .arg("kind", -12)
                      .arg("units", 5)
                      .arg("result", 6)
                      .arg("wall s", 8)
                      .arg("floor s", 8)
                      .arg("ratio", 6)
                      .arg("vs 1 unit", 9)
                      .arg("CPU %", 6)
                      .arg("RSS MiB", 8)
                      .arg("MiB/unit", 8)
                      .arg("floor: line + pauses + flash s", 30);
    for (const RunResult &r : runs) {
        QString row = QStringLiteral("%1 %2 %3 ").arg(r.kind, -12).arg(r.units, 5).arg(r.ok ? "ok" : "FAIL", 6);
        // A run that ended before anything was timed (wall_s 0, e.g. a skipped 2.4 GHz count)
        // shows only its note instead of a row of zeros.
        if (!r.ok && r.wall_s <= 0) {
            out += row + r.note + '\n';
            continue;
        }
        const RunResult *one = single_unit_run(runs, r.kind);
        const bool compared = one && r.units > 1;
        row += cell(r.wall_s, 1, 8) + ' ' + cell(r.floor_s, 1, 8) + ' ' + cell(r.ratio(), 3, 6) + ' ';
        // Wall time against the one-unit run, e.g. 12.0 s at 4 units against 10.0 s at 1 gives
        // 1.200; one-unit rows and kinds without a successful one-unit run show "-".
        row += (compared ? cell(r.wall_s / one->wall_s, 3, 9) : QString("-").rightJustified(9)) + ' ';
        row += cell(100.0 * r.cpu_share(), 2, 6) + ' ' + cell(r.peak_rss_mib, 1, 8) + ' ';
        // Memory added per extra unit, e.g. 80 MiB peak at 4 units against 50 MiB at 1 gives (80 -
        // 50) / 3 = 10.00; compared requires units > 1, so the divisor is never zero.
        row += (compared ? cell((r.peak_rss_mib - one->peak_rss_mib) / (r.units - 1), 2, 8)
                         : QString("-").rightJustified(8));
        row += QStringLiteral("  %1 + %2 + %3").arg(r.line_s, 0, 'f', 1).arg(r.pause_s, 0, 'f', 1).arg(r.chip_s, 0, 'f', 1);
        if (!r.note.isEmpty())
            row += "  (" + r.note + ')';
        out += row + '\n';
    }
    return out;
}

QString format_left_table(const QList<RunResult> &runs)
{
    QString out = QStringLiteral("%1 %2 %3 %4 %5 %6\n")
                      .arg("kind", -12)
                      .arg("units", 5)
                      .arg("left err 25%", 12)
                      .arg("50%", 6)
                      .arg("75%", 6)
                      .arg("longest still s", 16);
    for (const RunResult &r : runs) {
        // Runs with no time-left measurement have an empty list and are left out.
        if (r.left_errors.size() != 3)
            continue;
        out += QStringLiteral("%1 %2 %3 %4 %5 %6\n")
                   .arg(r.kind, -12)
                   .arg(r.units, 5)
                   .arg(cell(100.0 * r.left_errors[0], 1, 11) + '%')
                   .arg(cell(100.0 * r.left_errors[1], 1, 5) + '%')
                   .arg(cell(100.0 * r.left_errors[2], 1, 5) + '%')
                   .arg(cell(r.longest_still_s, 2, 16));
    }
    return out;
}

}  // namespace bench
