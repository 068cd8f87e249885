#pragma once
// One benchmark run's measurements and the text and JSON made of a series.
#include <QJsonObject>
#include <QList>
#include <QString>

namespace bench {

struct RunResult {
    QString kind;            // mcu-dsp, mcu-dsp-avd, mcu-dsp-rtx, hid
    int units = 0;
    bool ok = false;         // every engine reported success
    QString note;            // why a run was skipped or failed
    double wall_s = 0;       // first start to last result
    // The floor: the slowest unit's line time (every byte at the rate in
    // force), prescribed pauses and flash work; the units run side by side.
    double floor_s = 0;
    double line_s = 0;       // the slowest unit's parts of the floor
    double pause_s = 0;
    double chip_s = 0;
    double cpu_s = 0;        // the program's user + system CPU during the run
    double peak_rss_mib = 0; // the program's peak resident memory
    // The time left a person is shown (serial runs, the first unit): its
    // error against the time really left at 25, 50 and 75 % of the run's
    // real time, and the longest time the upgrading page's figures stood
    // still (upgrade/runestimate.h, replay). Empty and 0 when not measured.
    QList<double> left_errors;
    double longest_still_s = 0;

    double ratio() const { return floor_s > 0 ? wall_s / floor_s : 0; }
    double cpu_share() const { return wall_s > 0 ? cpu_s / wall_s : 0; }

    QJsonObject to_json() const;
    static RunResult from_json(const QJsonObject &o);
};

// The table of a series: per run the ratio to the floor, the wall time
// against the same kind's one-unit run, CPU per wall second and MiB per unit
// above the one-unit run.
QString format_table(const QList<RunResult> &runs);
// The table of the time left shown: per serial run its errors and the
// longest still time.
QString format_left_table(const QList<RunResult> &runs);

}  // namespace bench
