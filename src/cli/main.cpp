// brevantse-upgrade: command-line front end for technicians and scripts.
#include "cli/clilog.h"
#include "cli/commands.h"

#include "app/appdir.h"
#include "app/mallocarenas.h"
#include "app/settingmanage.h"
#include "net/partialdownload.h"
#include "package/myzip.h"
#include "package/upgvermanage.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

namespace {
void print_help(FILE *to)
{
    std::fputs("usage: brevantse-upgrade <command> [options]\n"
               "       brevantse-upgrade <command> --help\n\ncommands:\n",
               to);
    for (const CliCommand *c = cli_commands(); c->name; ++c)
        std::fprintf(to, "  %-14s %s\n", c->name, c->summary);
    std::fputs("\nThe application directory (settings/, Upgrade/, tool/) is the program's\n"
               "directory unless BREVANT_APP_DIR names another; an installed program\n"
               "uses ~/.local/share/BrevantSE_Headset_Upgrade instead. The log goes to\n"
               "debuglog.txt in the working directory (installed: in that directory).\n"
               "Standard output carries only results; standard error carries the\n"
               "warnings and errors a person must see, and the whole log as it is\n"
               "written with --verbose (-v), given before or after the command:\n"
               "  brevantse-upgrade -v upgrade --port /dev/ttyUSB0\n",
               to);
}

const CliCommand *find_command(const QString &name)
{
    for (const CliCommand *c = cli_commands(); c->name; ++c) {
        if (name == QLatin1String(c->name))
            return c;
    }
    return nullptr;
}
} // namespace

int main(int argc, char *argv[])
{
    app_limit_malloc_arenas();
    cli_reserve_stdout();
    QCoreApplication app(argc, argv);
    // Before the handler: finding the place may log (first-start copy).
    cli_set_log_file(log_file_path());
    qInstallMessageHandler(cli_message_handler);
    // A package swap that a crash cut short is made whole again before any
    // command looks at the package.
    MyZip::recover_unfinished_at_start(app_dir_path() + QStringLiteral("/Upgrade"));
    // Downloads that a killed run left half written.
    sweep_partial_downloads(app_dir_path() + QStringLiteral("/Upgrade"));
    QStringList args = app.arguments();
    args.removeFirst();
    // Taken wherever it stands: no command has an option of that name.
    const int verbose = args.removeAll(QStringLiteral("--verbose")) + args.removeAll(QStringLiteral("-v"));
    cli_set_verbose(verbose > 0);
    if (args.isEmpty() || args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h")) {
        print_help(args.isEmpty() ? stderr : cli_out());
        return args.isEmpty() ? kExitUsage : kExitOk;
    }
    const CliCommand *command = find_command(args.first());
    if (!command) {
        std::fprintf(stderr, "unknown command: %s\n\n", qPrintable(args.first()));
        print_help(stderr);
        return kExitUsage;
    }
    args.removeFirst();
    if (args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"))) {
        std::fputs(command->usage, cli_out());
        std::fflush(cli_out());
        return kExitOk;
    }
    const int code = command->run(args);
    std::fflush(cli_out());
    // Settings go back to their encoded file and the working copy is removed.
    UpgVerManage::destroy_instance();
    SettingManage::destroy_instance();
    return code;
}
