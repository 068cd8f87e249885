#pragma once
// The sub-commands of brevantse-upgrade: one file each (cmd_<name>.cpp), all
// declared here and listed once in the table of commands.cpp.
#include <QStringList>

#include "cli/exitcodes.h"

// One sub-command. `run` gets the arguments after the command name and
// returns the process exit code (cli/exitcodes.h). Results go to standard
// output; the log's console copies go to standard error.
struct CliCommand
{
    const char *name;
    const char *summary;
    const char *usage; // printed for "<command> --help"
    int (*run)(const QStringList &args);
};

// The table of sub-commands, ended by an entry whose name is null.
const CliCommand *cli_commands();

int cmd_download(const QStringList &args);
int cmd_list(const QStringList &args);
int cmd_upgrade(const QStringList &args);
int cmd_country_code(const QStringList &args);
int cmd_hid_upgrade(const QStringList &args);
int cmd_update(const QStringList &args);
int cmd_history(const QStringList &args);

// One usage paragraph per command, beside the command's code.
extern const char kCmdDownloadHelp[];
extern const char kCmdListHelp[];
extern const char kCmdUpgradeHelp[];
extern const char kCmdCountryCodeHelp[];
extern const char kCmdHidUpgradeHelp[];
extern const char kCmdUpdateHelp[];
extern const char kCmdHistoryHelp[];
