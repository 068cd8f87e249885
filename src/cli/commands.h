#pragma once
#include <QStringList>

// One sub-command of brevantse-upgrade. `run` gets the arguments after the
// command name and returns the process exit code. Results go to standard
// output; the log's console copies go to standard error.
struct CliCommand
{
    const char *name;
    const char *summary;
    const char *usage; // printed for "<command> --help" and on bad arguments
    int (*run)(const QStringList &args);
};

// Exit code for bad arguments, the same for every command.
constexpr int kExitUsage = 2;

// The table of sub-commands, ended by an entry whose name is null.
const CliCommand *cli_commands();

// Sub-commands, one file each.
int cmd_download(const QStringList &args);
