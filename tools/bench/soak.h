#pragma once
// brevantse-bench --soak: the station (brevantse-upgrade update --watch)
// against the unit simulator for a number of plug cycles, some of them with
// an upgrade. Each cycle plugs one unit in, waits for the station's last
// line about it, unplugs it and waits for the station to see it leave. It
// reports the units seen, upgraded and verified, the cycles whose unit the
// station missed, and the station process's memory, open descriptors and
// threads after the first cycle and after the last.
#include <QJsonObject>
#include <QString>

namespace bench {

struct SoakOptions
{
    int cycles = 200;
    int upgrades = 50;     // cycles that plug a unit older than the package
    bool small = true;     // small images
    bool paced = false;    // the simulator at the line rate (--pace)
};

// One look at a process (Linux /proc; -1 where unknown).
struct ProcessSample
{
    double rss_mib = -1;
    int descriptors = -1;
    int threads = -1;
};

struct SoakResult
{
    int cycles = 0;
    int planned_upgrades = 0;
    int seen = 0;          // units the station reported plugged in
    int upgraded = 0;      // "result ok"
    int verified = 0;      // history records of the run with verified true
    int current = 0;       // found current
    int missed = 0;        // cycles without the station's last line about the unit
    QString tally;         // the station's last line
    int station_exit = -1;
    ProcessSample start;   // after the first cycle
    ProcessSample end;     // after the last cycle
    double wall_s = 0;
    qint64 log_bytes = -1;        // the station's debuglog.txt and its rotated files at the end
    qint64 log_bytes_start = -1;  // the same after the first cycle
    QString note;          // why the soak could not run

    // Every cycle's unit seen and ended as planned, none missed.
    bool ok() const;
    QJsonObject to_json() const;
    QString text() const;
};

SoakResult run_soak(const SoakOptions &options);

}  // namespace bench
