// history: the upgrade history of this machine, as a table or as stored.
#include "cli/cmd_engine.h"

#include <QDateTime>
#include <QVector>
#include <algorithm>

#include "history/upgradehistory.h"

const char kCmdHistoryHelp[] =
    "history [--sn SN] [--since DATE] [--json]\n"
    "  Prints the upgrade history kept in history.jsonl of the application\n"
    "  directory (with history.jsonl.1, the older records): one row per\n"
    "  upgrade run from a device card or from \"upgrade\", \"update\" and\n"
    "  \"hid-upgrade\", oldest first, newest last. Columns: start (UTC),\n"
    "  port, type, serial number, role (\"1->0\": switched), MCU/AVD versions\n"
    "  before, package versions, result (ok, failed, interrupted), seconds,\n"
    "  and for a failed run the step that failed.\n"
    "  --sn SN        only the unit with this serial number (as \"list\" prints it)\n"
    "  --since DATE   only runs started at or after DATE: YYYY-MM-DD or an\n"
    "                 ISO 8601 time, UTC unless it names its offset\n"
    "  --json         the records as stored, one JSON object per line\n"
    "  A damaged line (a crash while writing) is skipped with a warning on\n"
    "  standard error. Exit 0, 2 on a usage error.\n";

using namespace cli_engine;

namespace {
// Example: "1.2" and "3.4" give "1.2/3.4"; "1.2" with no AVD gives "1.2"; both empty give "-"; an
// AVD version alone gives "/3.4".
QString pair_text(const QString &mcu, const QString &avd)
{
    if (mcu.isEmpty() && avd.isEmpty())
        return QStringLiteral("-");
    return avd.isEmpty() ? mcu : mcu + QLatin1Char('/') + avd;
}

QString role_text(const UpgradeRecord &r)
{
    if (!r.role_switched)
        return QString::number(r.role);
    // A switched role 1 shows "1->0"; any other switched role shows its value followed by "->1",
    // for example "0->1".
    return QStringLiteral("%1->%2").arg(r.role).arg(r.role == 1 ? 0 : 1);
}

bool parse_since(const QString &text, QDateTime *since)
{
    // A full ISO time is tried first, then a date alone, which becomes midnight UTC.
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) {
        const QDate d = QDate::fromString(text, Qt::ISODate);
        if (d.isValid())
            t = QDateTime(d, QTime(0, 0), Qt::UTC);
    } else if (t.timeSpec() == Qt::LocalTime) {
        // A time without an offset is relabelled UTC with the same clock reading, not converted
        // from local time.
        t.setTimeSpec(Qt::UTC);
    }
    *since = t;
    // False when neither form parses; *since then holds the invalid value.
    return t.isValid();
}

void print_table(const QList<UpgradeHistory::Line> &lines)
{
    const QStringList header{"START", "PORT", "TYPE", "SERIAL", "ROLE", "BEFORE", "PACKAGE", "RESULT", "SECONDS",
                             "FAILED STEP"};
    QList<QStringList> rows;
    for (const UpgradeHistory::Line &l : lines) {
        const UpgradeRecord &r = l.record;
        // Missing type, serial and failed step show as "-". The duration is shown in seconds with
        // one decimal, so 12345 ms prints "12.3".
        rows << QStringList{r.start.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                            r.port,
                            r.device_type.isEmpty() ? QStringLiteral("-") : r.device_type,
                            r.serial.isEmpty() ? QStringLiteral("-") : r.serial,
                            role_text(r),
                            pair_text(r.mcu_before, r.avd_before),
                            pair_text(r.package_mcu, r.package_avd),
                            r.result,
                            QString::number(double(r.duration_ms) / 1000.0, 'f', 1),
                            r.failed_step.isEmpty() ? QStringLiteral("-") : r.failed_step};
    }
    // Each column is as wide as its header or its widest cell, whichever is larger.
    QVector<int> widths(header.size());
    for (int c = 0; c < header.size(); ++c) {
        widths[c] = header[c].size();
        for (const QStringList &row : rows)
            widths[c] = qMax(widths[c], row[c].size());
    }
    auto line = [&widths](const QStringList &cells) {
        QString text;
        for (int c = 0; c < cells.size(); ++c)
            text += c + 1 < cells.size() ? cells[c].leftJustified(widths[c] + 2) : cells[c];
        return text;
    };
    out_line(line(header));
    for (const QStringList &row : rows)
        out_line(line(row));
}
}  // namespace

int cmd_history(const QStringList &args)
{
    static const OptionTable kOptions{
        {"--sn", OptionKind::Value}, {"--since", OptionKind::Value}, {"--json", OptionKind::Flag}};
    Options opts;
    QString error;
    if (!parse_options(args, kOptions, &opts, &error)) {
        err_line(error);
        return kExitUsage;
    }
    QDateTime since;
    if (opts.has("--since") && !parse_since(opts.value("--since"), &since)) {
        err_line("--since takes a date (YYYY-MM-DD) or an ISO 8601 time");
        return kExitUsage;
    }
    const bool filterSn = opts.has("--sn");
    const QString sn = opts.value("--sn");

    QStringList warnings;
    // Damaged lines are skipped by read(); their warnings go to standard error before any output.
    QList<UpgradeHistory::Line> lines = UpgradeHistory(UpgradeHistory::default_path()).read(&warnings);
    for (const QString &w : warnings)
        err_line(w);
    QList<UpgradeHistory::Line> shown;
    for (const UpgradeHistory::Line &l : lines) {
        // --sn must match the stored serial text exactly; an empty --sn matches only records with
        // no serial.
        if (filterSn && l.record.serial != sn)
            continue;
        // Without --since, the date stays invalid and nothing is filtered out by time.
        if (since.isValid() && l.record.start < since)
            continue;
        shown << l;
    }
    // Records are appended as runs end; a long run that started earlier
    // comes later in the file.
    std::stable_sort(shown.begin(), shown.end(), [](const UpgradeHistory::Line &a, const UpgradeHistory::Line &b) {
        return a.record.start < b.record.start;
    });
    if (opts.flag("--json")) {
        // Each record's stored line is printed unchanged, in start order and after the filters.
        for (const UpgradeHistory::Line &l : shown)
            out_line(QString::fromUtf8(l.text));
        return kExitOk;
    }
    print_table(shown);
    return kExitOk;
}
