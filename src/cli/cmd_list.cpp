/*
 * Implements the list sub-command: it parses its one option, runs discovery for the requested
 * number of scan rounds and prints one tab-separated line per unit found.
 */
#include "cli/cmd_engine.h"

#include <vector>

#include "cli/discover.h"

const char kCmdListHelp[] =
    "list [--rounds N]\n"
    "  Runs discovery (serial ports and the 2.4 GHz HID device) for N scan\n"
    "  rounds (default 3) and prints one line per identified unit, tab-\n"
    "  separated: port, device type, MCU version, hardware version, AVD\n"
    "  version, serial number, role (0 master/base, 1 slave/portable,\n"
    "  2 undetermined), RTX flag. The 2.4 GHz device has the port \"HID\".\n"
    "  Exit 0 when at least one unit was found, 1 otherwise, 2 on a usage\n"
    "  error.\n";

using namespace cli_engine;

int cmd_list(const QStringList &args)
{
    static const OptionTable kOptions{{"--rounds", OptionKind::Value}};
    Options opts;
    QString error;
    int rounds = 0;
    if (!parse_options(args, kOptions, &opts, &error) || !parse_rounds(opts, &rounds, &error)) {
        err_line(error);
        return kExitUsage;
    }
    const std::vector<_st_dev_probe_info> units = discover_units(rounds);
    for (const _st_dev_probe_info &info : units)
        out_line(unit_line(info));
    // An empty result is a failure (1) rather than a usage error; any unit at all gives 0.
    return units.empty() ? kExitFailed : kExitOk;
}
