#include "cli/commands.h"

namespace {
// One line per sub-command.
const CliCommand kCommands[] = {
    {"download", "fetch and unpack the upgrade package once, as a device card does",
     "download [--kind 0|1|2] [--sn SERIAL]\n"
     "  --kind  product kind: 0 headset system (default), 1 2.4 GHz device, 2 RTX device\n"
     "  --sn    device serial number sent to the server (default empty)\n"
     "Prints the result: 0 package ready, 1 failure, 2 no package offered.\n"
     "Exit code 0 only for result 0.\n",
     cmd_download},
    {nullptr, nullptr, nullptr, nullptr},
};
} // namespace

const CliCommand *cli_commands() { return kCommands; }
