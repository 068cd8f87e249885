/*
 * Maps each sub-command name to its one-line summary, its usage text and its entry function in one
 * table; main looks commands up in it and prints the help list in this order.
 */
#include "cli/commands.h"

namespace {
// One line per sub-command.
const CliCommand kCommands[] = {
    {"download", "fetch and unpack the upgrade package once, as a device card does", kCmdDownloadHelp,
     cmd_download},
    {"list", "list the identified units (serial and 2.4 GHz HID)", kCmdListHelp, cmd_list},
    {"upgrade", "upgrade the unit on a serial port with the unpacked package", kCmdUpgradeHelp, cmd_upgrade},
    {"country-code", "print the country code of the unit on a serial port", kCmdCountryCodeHelp, cmd_country_code},
    {"hid-upgrade", "upgrade the 2.4 GHz USB device with the package image", kCmdHidUpgradeHelp, cmd_hid_upgrade},
    {"update", "bring every connected unit up to date at once, as the device cards decide", kCmdUpdateHelp,
     cmd_update},
    {"history", "show the upgrade history of this machine", kCmdHistoryHelp, cmd_history},
    {nullptr, nullptr, nullptr, nullptr},
};
} // namespace

// Callers walk from this first entry until they reach the entry whose name is null.
const CliCommand *cli_commands() { return kCommands; }
