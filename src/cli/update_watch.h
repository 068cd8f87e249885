#pragma once
// update --watch: a station for a bench where units come and go. Discovery
// keeps running; every unit that is plugged in is identified, checked against
// the server or the offline package, upgraded when its versions differ and
// read back, each with one line per event, while other units run. The units,
// their plan, runner and view are those of update (update_plan, update_runner,
// update_view); this part only adds the arrivals, departures and the tally.
#include <QString>
#include <QStringList>

namespace cli_engine {

struct WatchOptions
{
    QStringList ports;   // only these units; every unit when empty
    QString package;     // an offline package archive; the server when empty
};

// Runs the station until Ctrl-C (the first one stops taking units and lets
// the runs end, a second one interrupts them); returns the exit code: 0 when
// every unit seen ended current, 130 when runs were interrupted, 1 otherwise.
int run_watch(const WatchOptions &options);

}  // namespace cli_engine
