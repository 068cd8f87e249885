#pragma once
// Helpers shared by the sub-commands that drive discovery and the upgrade
// engines: output lines, the unit line of "list", scan rounds and the 2.4 GHz
// image. The commands themselves are declared in cli/commands.h.
#include <QStringList>

#include "cli/commands.h"
#include "cli/options.h"
#include "discovery/devprobeinfo.h"
#include "upgrade/readback.h"

namespace cli_engine {

// Writes one line to standard output and flushes it. Control characters
// other than the tab that separates fields are escaped (printable_line).
void out_line(const QString &line);
// Writes one line to standard error, escaped as out_line().
void err_line(const QString &line);

// Text that a unit or a package supplied (a type, a version), fit for one
// field of a printed line: every control character, the tab and line breaks
// and the terminal's escape included, is written as \xNN, so that no unit
// can forge a field, a result line or move the terminal's cursor.
QString printable(const QString &text);
// The same for a whole line, whose tabs separate fields.
QString printable_line(const QString &line);

// One identified unit, tab-separated: port, device type, MCU version,
// hardware version, AVD version, serial number, role, RTX flag. A serial
// number that is not printable text is written as "hex:" and its bytes.
QString unit_line(const _st_dev_probe_info &info);

// Scan rounds of the commands that run discovery: --rounds N.
constexpr int kDefaultRounds = 3;
constexpr int kMaxRounds = 100;
bool parse_rounds(const Options &opts, int *rounds, QString *error);

// After an engine reported success: the unit is identified again and noted
// in the record; the versions it reports are printed ("read-back-versions"
// and the versions). True when the unit counts as upgraded: it reports the
// package's versions, or, with no package version to compare with
// (expected.mcu empty), it came back at all. Otherwise *failedStep gets why.
bool read_back_after_run(const readback::Expected &expected, UpgradeRecord *record, QString *failedStep);

// The 2.4 GHz device's image in the unpacked package of the application
// directory.
QString hid_image_path();

}  // namespace cli_engine
