/*
 * Holds the pure logic behind a device card: it builds the card's configuration from a probe
 * record and the settings, picks and loads the firmware package for a port, reads the package's
 * target versions into that configuration and decides which page to show from versions, download
 * results and timer state. It also builds the version record for an upgrade or role switch,
 * updates the configuration after a successful run, and packs and checks the 2.4 GHz device's
 * role-switch HID report. Serial and HID units are told apart only by port name.
 */
#include "cardflow/cardflow.h"

#include "app/settingkeys.h"
#include "app/settingmanage.h"
#include "discovery/devprobeinfo.h"
#include "hid/hid_report.h"
#include "history/upgradehistory.h"
#include "package/upgvermanage.h"
#include "transport/hup.h"

#include <QFileInfo>

namespace cardflow {
namespace {
// These values are what package_kind returns.
constexpr int kKindHeadset = 0;
constexpr int kKind24G = 1;
constexpr int kKindRtx = 2;
// Compared with the BsPu value of a record or configuration.
constexpr int kRoleMaster = 0;
constexpr int kRoleSlave = 1;
// Languages 0, 1 and 2, as in kKeyLanguage; next_language cycles through them.
constexpr int kLanguageCount = 3;

// Payload byte of the 2.4 GHz device's role command.
constexpr uint8_t kRoleBecomeMaster = 0x00;
constexpr uint8_t kRoleBecomeSlave = 0x01;


// Latin-1 maps each byte to one character, so no byte of a record field is rejected as bad UTF-8.
template <int N> QString record_text(const char (&field)[N])
{
    return QString::fromLatin1(dev_field_text(field));
}

// The record's bytes are unsigned; the card gets them as the signed values
// the unit meant (a role of 0xFF stays distinguishable from 2).
int sign_extended(uint8_t value)
{
    // For example, 0xFF becomes -1 and 0x01 becomes 1.
    return static_cast<int>(static_cast<signed char>(value));
}
} // namespace

bool is_hid(const QString &comName) { return comName == QLatin1String(kHidPortName); }

// When the settings store is not live, each settings_get returns an invalid QVariant, so MsFunc,
// Language and Logo become 0 and Version is empty.
_st_DevCardDialog_Cfg card_cfg_for(const _st_dev_probe_info &info)
{
    SettingManage *settings = SettingManage::get_instance();
    _st_DevCardDialog_Cfg cfg;
    cfg.MsFunc = settings->settings_get(QLatin1String(kKeyMsFunc)).toInt();
    cfg.Language = settings->settings_get(QLatin1String(kKeyLanguage)).toInt();
    cfg.Logo = settings->settings_get(QLatin1String(kKeyLogo)).toInt();
    cfg.BsPu = sign_extended(info.BsPu);
    cfg.RtxDev = sign_extended(info.RtxDev);
    cfg.ComName = record_text(info.ComName);
    cfg.McuVer = record_text(info.McuVer);
    cfg.AvdVer = record_text(info.AvdVer);
    cfg.HdVer = record_text(info.HdVer);
    cfg.SN = sn_text(info.SN, DEV_SN_SIZE);
    cfg.SerialText = dev_serial_text(info);
    cfg.DevType = record_text(info.DevType);
    // Whatever version file is loaded now; the card reads them again once
    // its own package is ready.
    read_package_versions(cfg);
    cfg.Version = settings->settings_get(QLatin1String(kKeyVersion)).toString();
    return cfg;
}

// A HID port wins over rtxDev; on a serial port only rtxDev 1 means RTX, and any other value, -1
// included, means headset. Example: ("COM3", 1) gives kKindRtx.
int package_kind(const QString &comName, int rtxDev)
{
    if (is_hid(comName))
        return kKind24G;
    return rtxDev == 1 ? kKindRtx : kKindHeadset;
}

// Without the version file it returns false and leaves *package untouched.
bool open_unit_package(const QString &comName, const QString &upgradeDir, FirmwarePackage *package)
{
    // Serial units, RTX ones too, read the headset package's version file.
    const QString dir =
        UpgVerManage::package_dir_in(upgradeDir, is_hid(comName) ? UpgVerManage::Kind24G : UpgVerManage::KindHeadset);
    if (!QFileInfo::exists(dir + FirmwarePackage::kVersionFileName))
        return false;
    *package = FirmwarePackage::open(dir);
    return true;
}

bool open_unit_package(const QString &comName, FirmwarePackage *package)
{
    return open_unit_package(comName, UpgVerManage::download_dir(), package);
}

// A serial unit takes the headset configuration if present and the RTX one only otherwise; only
// the first file found is loaded.
bool load_package_versions(const QString &comName)
{
    UpgVerManage *store = UpgVerManage::get_instance();
    if (is_hid(comName)) {
        if (!QFileInfo::exists(store->get_internal_upg_config_path_24G()))
            return false;
        store->Update_configuration_file(UpgVerManage::Kind24G);
        return true;
    }
    if (QFileInfo::exists(store->get_internal_upg_config_path())) {
        store->Update_configuration_file(UpgVerManage::KindHeadset);
        return true;
    }
    if (QFileInfo::exists(store->get_internal_upg_config_path_Rtx())) {
        store->Update_configuration_file(UpgVerManage::KindRtx);
        return true;
    }
    return false;
}

// Besides the unit's current role, both roles' versions are kept so a later role switch can take
// its targets from cfg without reading the package again.
void read_package_versions(_st_DevCardDialog_Cfg &cfg, const FirmwarePackage &package)
{
    cfg.StdMcuVer = package.mcu_version(cfg.HdVer, cfg.BsPu);
    cfg.StdAvdVer = package.avd_version(cfg.HdVer, cfg.BsPu);
    cfg.StdPuMcuVer = package.mcu_version(cfg.HdVer, FirmwarePackage::RoleSlave);
    cfg.StdPuAvdVer = package.avd_version(cfg.HdVer, FirmwarePackage::RoleSlave);
    cfg.StdBsMcuVer = package.mcu_version(cfg.HdVer, FirmwarePackage::RoleMaster);
    cfg.StdBsAvdVer = package.avd_version(cfg.HdVer, FirmwarePackage::RoleMaster);
}

void read_package_versions(_st_DevCardDialog_Cfg &cfg)
{
    read_package_versions(cfg, UpgVerManage::get_instance()->package());
}

// An empty MCU target means the package has no entry for this hardware and role.
bool package_lacks_unit(const _st_DevCardDialog_Cfg &cfg) { return cfg.StdMcuVer.isEmpty(); }

// HID units are compared on the MCU version only. Example: target "1.2" against unit "1.1" gives
// PAGE_NEED_UPGRADE; a package without an entry shows PAGE_LATEST_VERSION.
EM_WIDGET_PAGE_t version_page(const _st_DevCardDialog_Cfg &cfg)
{
    if (package_lacks_unit(cfg))
        return PAGE_LATEST_VERSION;
    if (cfg.StdMcuVer != cfg.McuVer)
        return PAGE_NEED_UPGRADE;
    if (!is_hid(cfg.ComName) && cfg.StdAvdVer != cfg.AvdVer)
        return PAGE_NEED_UPGRADE;
    return PAGE_LATEST_VERSION;
}

// While the timer is active no page changes; DownloadReady asks the caller for a version decision
// instead of a page.
EM_WIDGET_PAGE_t page_after_result(int code, bool timerActive, bool *needsVersionDecision)
{
    *needsVersionDecision = false;
    if (timerActive)
        return PAGE_NONE;
    switch (code) {
    case DownloadReady:
        *needsVersionDecision = true;
        return PAGE_NONE;
    case DownloadFailed:
        return PAGE_NET_FAIL;
    case DownloadNoPackage:
        return PAGE_LATEST_VERSION;
    default:
        return PAGE_NONE;
    }
}

// A package on disk wins; otherwise a running client keeps the page, and once it has stopped any
// result but DownloadNoPackage, DownloadReady included, shows the network failure.
EM_WIDGET_PAGE_t page_after_timer(bool packageOnDisk, bool clientRunning, int lastResult,
                                  bool *needsVersionDecision)
{
    *needsVersionDecision = false;
    if (packageOnDisk) {
        *needsVersionDecision = true;
        return PAGE_NONE;
    }
    if (clientRunning)
        return PAGE_NONE;
    return lastResult == DownloadNoPackage ? PAGE_LATEST_VERSION : PAGE_NET_FAIL;
}

// Values outside 0..2 are returned unchanged; 2 wraps to 0.
int next_language(int language)
{
    if (language < 0 || language >= kLanguageCount)
        return language;
    return (language + 1) % kLanguageCount;
}

// For a role switch, toMaster wins when both flags are set; the unit versions become
// kRoleSwitchUnitVersion and the targets come from the new role's versions.
_st_dev_ver_info run_version_record(const _st_DevCardDialog_Cfg &cfg, bool toMaster, bool toSlave)
{
    _st_dev_ver_info info;
    info.HdVer = cfg.HdVer;
    if (toMaster || toSlave) {
        info.BsPu = toMaster ? kRoleMaster : kRoleSlave;
        info.McuVer = QLatin1String(kRoleSwitchUnitVersion);
        info.AvdVer = QLatin1String(kRoleSwitchUnitVersion);
        info.StdMcuVer = toMaster ? cfg.StdBsMcuVer : cfg.StdPuMcuVer;
        info.StdAvdVer = toMaster ? cfg.StdBsAvdVer : cfg.StdPuAvdVer;
        return info;
    }
    info.BsPu = cfg.BsPu;
    info.McuVer = cfg.McuVer;
    info.AvdVer = cfg.AvdVer;
    info.StdMcuVer = cfg.StdMcuVer;
    info.StdAvdVer = cfg.StdAvdVer;
    return info;
}

// The role and targets change first, so the unit's versions then take the new role's targets;
// without a switch they take the current targets.
void apply_successful_run(_st_DevCardDialog_Cfg &cfg, bool toMaster, bool toSlave)
{
    if (toMaster) {
        cfg.BsPu = kRoleMaster;
        cfg.StdMcuVer = cfg.StdBsMcuVer;
        cfg.StdAvdVer = cfg.StdBsAvdVer;
    } else if (toSlave) {
        cfg.BsPu = kRoleSlave;
        cfg.StdMcuVer = cfg.StdPuMcuVer;
        cfg.StdAvdVer = cfg.StdPuAvdVer;
    }
    cfg.McuVer = cfg.StdMcuVer;
    cfg.AvdVer = cfg.StdAvdVer;
}

// The command asks for the opposite role: a slave is told to become master, any other value, -1
// too, to become slave. A failed pack gives an empty array.
QByteArray hid_role_report(int bsPu)
{
    const uint8_t role = bsPu == kRoleSlave ? kRoleBecomeMaster : kRoleBecomeSlave;
    Hup hup(true);
    uint8_t report[kHidReportSize];
    const int n = hid_report_pack(hup, HID_CMD_SET_ROLE, &role, 1, report, kHidReportSize);
    return n > 0 ? QByteArray(reinterpret_cast<const char *>(report), n) : QByteArray();
}

bool hid_role_answer_ok(const unsigned char *report, int len)
{
    return hid_report_is_answer(report, len, HID_CMD_SET_ROLE);
}

// Each byte is written in hex without padding. Example: bytes 0x12, 0x05, 0xF0 give "12", "5" and,
// as -16, "-10", so "125-10".
QString sn_text(const char *sn, int len)
{
    // Spelled out: Qt's number() in base 16 prints negative values as 64-bit
    // two's complement, while the server knows units by the signed form.
    QString text;
    for (int i = 0; i < len; ++i) {
        const int value = static_cast<signed char>(sn[i]);
        if (value < 0)
            text += QLatin1Char('-') + QString::number(-value, 16);
        else
            text += QString::number(value, 16);
    }
    return text;
}

} // namespace cardflow

// Only the port, identity, role and pre-upgrade versions are copied; the record's other fields
// keep their defaults.
UpgradeRecord history_unit_record(const _st_DevCardDialog_Cfg &cfg)
{
    UpgradeRecord r;
    r.port = cfg.ComName;
    r.device_type = cfg.DevType;
    r.serial = cfg.SerialText;
    r.role = cfg.BsPu;
    r.rtx = cfg.RtxDev;
    r.mcu_before = cfg.McuVer;
    r.avd_before = cfg.AvdVer;
    r.hw = cfg.HdVer;
    return r;
}
