#pragma once
// Sub-commands of the command-line front end that drive discovery and the
// upgrade engines. Each takes the arguments after its name and returns the
// process exit code: 0 success, 1 failure, 2 usage error. Results go to
// standard output; log lines go to standard error.
#include <QMap>
#include <QStringList>

#include "discovery/devprobeinfo.h"

int cmd_list(const QStringList &args);
int cmd_upgrade(const QStringList &args);
int cmd_country_code(const QStringList &args);
int cmd_hid_upgrade(const QStringList &args);
int cmd_update(const QStringList &args);
int cmd_history(const QStringList &args);

// One usage paragraph per command, for the program's --help.
extern const char kCmdListHelp[];
extern const char kCmdUpgradeHelp[];
extern const char kCmdCountryCodeHelp[];
extern const char kCmdHidUpgradeHelp[];
extern const char kCmdUpdateHelp[];
extern const char kCmdHistoryHelp[];

namespace cli_engine {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadUsage = 2;

// Writes one line to standard output and flushes it.
void out_line(const QString &line);
// Writes one line to standard error.
void err_line(const QString &line);
// Option values: "--name VALUE" or "--name=VALUE". Unknown options and
// missing values are usage errors (false, *error set).
struct Options {
    QStringList valued;        // options that take a value
    QStringList flags;         // options without a value
    QMap<QString, QString> values;
    QStringList set_flags;
};
bool parse_options(const QStringList &args, Options *opts, QString *error);

// One identified unit, tab-separated: port, device type, MCU version,
// hardware version, AVD version, serial number, role, RTX flag. A serial
// number that is not printable text is written as "hex:" and its bytes.
QString unit_line(const _st_dev_probe_info &info);

// Scan rounds of the commands that run discovery: --rounds N.
constexpr int kDefaultRounds = 3;
constexpr int kMaxRounds = 100;
bool parse_rounds(const Options &opts, int *rounds, QString *error);

// The 2.4 GHz device's image in the unpacked package of the application
// directory.
QString hid_image_path();

}  // namespace cli_engine
