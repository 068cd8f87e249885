#pragma once
#include <QByteArray>
#include <QString>

#include "cardflow/devcardcfg.h"
#include "package/firmwarepackage.h"
#include "upgrade/devverinfo.h"

struct _st_dev_probe_info;
struct UpgradeRecord;

// The decisions of a device card, kept apart from its widgets so that the
// card and the command line decide the same way and tests can check them
// without windows.
namespace cardflow {

// How long the card shows its checking page at least, in milliseconds.
constexpr int kCheckTimerMs = 2500;

// Update-client results.
enum DownloadResult { DownloadReady = 0, DownloadFailed = 1, DownloadNoPackage = 2 };

bool is_hid(const QString &comName);

// The configuration a new card gets for a unit's record (Index left 0):
// the settings it reads, the record's fields, and the package versions of
// whatever version file is loaded now.
_st_DevCardDialog_Cfg card_cfg_for(const _st_dev_probe_info &info);

// Product kind asked of the update server: 1 the 2.4 GHz device, 2 a serial
// unit with an RTX radio, 0 any other serial unit.
int package_kind(const QString &comName, int rtxDev);

// Opens the package a unit uses (serial units, RTX ones too, the headset
// package; the 2.4 GHz device its own) from the download directory, or from
// an unpacked tree that stands for it (a package looked at without being
// installed). False when its version file is not on disk. The value can
// decide any number of units, and be handed to the engine.
bool open_unit_package(const QString &comName, FirmwarePackage *package);
bool open_unit_package(const QString &comName, const QString &upgradeDir, FirmwarePackage *package);
// Selects and loads the version file of the package a unit uses into the
// process-wide version store (the card's view). False when it is not on disk.
bool load_package_versions(const QString &comName);
// Fills the package versions of cfg (its role's and both roles', for a role
// switch) for its hardware version from a package, or from the version file
// the process-wide store holds.
void read_package_versions(_st_DevCardDialog_Cfg &cfg, const FirmwarePackage &package);
void read_package_versions(_st_DevCardDialog_Cfg &cfg);

// Which page the versions call for once a package is on disk. A package
// without versions for the unit's hardware (empty package MCU version) is
// taken as "no package for this unit": nothing to offer. Any other difference,
// an older package too, offers the upgrade; the 2.4 GHz device compares its
// MCU version only.
EM_WIDGET_PAGE_t version_page(const _st_DevCardDialog_Cfg &cfg);
// True when the package holds no versions for the unit's hardware version.
bool package_lacks_unit(const _st_DevCardDialog_Cfg &cfg);

// The update client reported; the check timer may still be running (then
// the timer decides). Ready needs the version decision: PAGE_NONE is returned
// and needsVersionDecision set.
EM_WIDGET_PAGE_t page_after_result(int code, bool timerActive, bool *needsVersionDecision);
// The check timer fired.
EM_WIDGET_PAGE_t page_after_timer(bool packageOnDisk, bool clientRunning, int lastResult,
                                  bool *needsVersionDecision);

// The language value that follows a click on a language button: 0 -> 1 ->
// 2 -> 0; any other value stays.
int next_language(int language);

// The version record of an upgrade run. A role switch writes the other
// role's firmware whatever the unit runs (the master switch wins when both
// flags are set).
_st_dev_ver_info run_version_record(const _st_DevCardDialog_Cfg &cfg, bool toMaster, bool toSlave);

// After a successful run the unit runs the package (of its new role after a
// switch).
void apply_successful_run(_st_DevCardDialog_Cfg &cfg, bool toMaster, bool toSlave);

// The 8-byte HID report that switches the 2.4 GHz device's role: report 1,
// then the frame of command 0x55 whose payload byte is 0 for a slave that is
// to become master and 1 otherwise.
QByteArray hid_role_report(int bsPu);
// Whether a report read back confirms the role command.
bool hid_role_answer_ok(const unsigned char *report, int len);

// The serial number as the card hands it on: every byte as a signed number in
// lower-case hexadecimal, concatenated.
QString sn_text(const char *sn, int len);

} // namespace cardflow

// A history record's unit fields (port, type, serial number, role, RTX flag,
// the versions before) from a card's configuration.
UpgradeRecord history_unit_record(const _st_DevCardDialog_Cfg &cfg);
