#include "cli/cmd_engine.h"

#include <QEventLoop>
#include <algorithm>
#include <QMutex>
#include <QTimer>

#include "discovery/devtype.h"
#include "discovery/uartprobe.h"

const char kCmdListHelp[] =
    "list [--rounds N]\n"
    "  Runs discovery (serial ports and the 2.4 GHz HID device) for N scan\n"
    "  rounds (default 3) and prints one line per identified unit, tab-\n"
    "  separated: port, device type, MCU version, hardware version, AVD\n"
    "  version, serial number, role (0 master/base, 1 slave/portable,\n"
    "  2 undetermined), RTX flag. The 2.4 GHz device has the port \"HID\".\n"
    "  Exit 0 when at least one unit was found, 1 otherwise.\n";

namespace {
constexpr int kDefaultRounds = 3;
constexpr int kMaxRounds = 100;
// Hang guard: a round is a probe plus a 500 ms collection window; with no
// serial port at all rounds emit nothing, so the guard ends the listing.
constexpr int kRoundBudgetMs = 3000;
constexpr int kGuardSlackMs = 2000;
}  // namespace

using namespace cli_engine;

int cmd_list(const QStringList &args)
{
    Options opts;
    opts.valued << "--rounds";
    QString error;
    if (!parse_options(args, &opts, &error)) {
        err_line(error);
        return kExitBadUsage;
    }
    int rounds = kDefaultRounds;
    if (opts.values.contains("--rounds")) {
        bool ok = false;
        rounds = opts.values["--rounds"].toInt(&ok);
        if (!ok || rounds < 1 || rounds > kMaxRounds) {
            err_line("--rounds takes a number from 1 to 100");
            return kExitBadUsage;
        }
    }

    UartProbe *probe = UartProbe::get_instance();
    QObject context;
    QEventLoop loop;
    // Every serial round clears discovery's list, so each announcement is
    // merged into ours, keyed by port, in the order units were first seen.
    QList<_st_dev_probe_info> units;
    int seen_rounds = 0;
    auto merge = [&] {
        for (const _st_dev_probe_info &info : probe->get_dev_info_list()) {
            const QByteArray name = dev_field_text(info.ComName);
            auto it = std::find_if(units.begin(), units.end(), [&](const _st_dev_probe_info &u) {
                return dev_field_text(u.ComName) == name;
            });
            if (it == units.end())
                units << info;
            else
                *it = info;
        }
    };
    auto round_done = [&] {
        if (++seen_rounds >= rounds)
            loop.quit();
    };
    QObject::connect(probe, &UartProbe::signal_find_dev, &context, [&] { merge(); round_done(); },
                     Qt::BlockingQueuedConnection);
    QObject::connect(probe, &UartProbe::signal_not_find_dev, &context, round_done, Qt::BlockingQueuedConnection);
    QTimer::singleShot(rounds * kRoundBudgetMs + kGuardSlackMs, &loop, &QEventLoop::quit);
    probe->Start();
    loop.exec();
    QObject::disconnect(probe, nullptr, &context, nullptr);
    probe->Stop();

    for (const _st_dev_probe_info &info : units)
        out_line(unit_line(info));
    return units.isEmpty() ? kExitFailed : kExitOk;
}
