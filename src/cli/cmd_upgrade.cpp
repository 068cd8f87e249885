/*
 * Upgrades the single unit on one serial port: it identifies the unit, may install an offline
 * archive, looks up the package versions for the unit's hardware version and role, runs one
 * upgrade engine to its end and then reads the unit back to confirm the new versions. After the
 * options are accepted, each failure prints its reason on standard error and then "result failed"
 * on standard output, so a script always finds a result line. The history entry is opened just
 * before the engine starts and closed after the read-back.
 */
#include "cli/cmd_engine.h"
#include "cli/offline_package.h"

#include <mutex>

#include "app/settingkeys.h"
#include "app/settingmanage.h"
#include "discovery/devtype.h"
#include "history/upgradehistory.h"
#include "package/upgvermanage.h"
#include "upgrade/readback.h"
#include "upgrade/unitidentify.h"
#include "upgrade/upgradedev.h"

const char kCmdUpgradeHelp[] =
    "upgrade --port PORT [--switch-role] [--package FILE.zip]\n"
    "  Identifies the unit on PORT, looks up the package versions for its\n"
    "  hardware version and role in the unpacked package under the\n"
    "  application directory (Upgrade/Upgrade_pack), prints\n"
    "    unit<TAB>...            the unit as \"list\" prints it\n"
    "    unit-versions<TAB>MCU<TAB>AVD\n"
    "    package-versions<TAB>MCU<TAB>AVD\n"
    "  then upgrades what differs, printing \"progress N\" for each progress\n"
    "  value. After a finished run it identifies the unit again (on PORT, or\n"
    "  by its serial number where it comes back under another name, within\n"
    "  30 s) and prints read-back-versions<TAB>MCU<TAB>AVD; only a unit that\n"
    "  reports the package's versions is upgraded. Last comes \"result ok\"\n"
    "  or \"result failed\".\n"
    "  --switch-role writes the other role's firmware, turning a master\n"
    "  into a slave or back, as the device card's role button does (only\n"
    "  when Config/MS_Func is non-zero in the settings).\n"
    "  --package FILE.zip first unpacks that archive into Upgrade/ as a\n"
    "  download is (same checks, all or nothing), for sites without network:\n"
    "    brevantse-upgrade upgrade --port /dev/ttyUSB0 --package Upgrade_pack.zip\n"
    "  Exit 0 on success, 1 on failure, 2 on a usage error.\n";

namespace {

// The MCU and AVD versions the unpacked package holds for one hardware version and role; an empty
// field means the package has none.
struct PackageVersions {
    QString mcu;
    QString avd;
};

PackageVersions package_versions(const QString &hd, int role)
{
    UpgVerManage *store = UpgVerManage::get_instance();
    return {store->get_mcu_ver(hd, role), store->get_avd_ver(hd, role)};
}
}  // namespace

using namespace cli_engine;

int cmd_upgrade(const QStringList &args)
{
    static const OptionTable kOptions{
        {"--port", OptionKind::Value}, {"--switch-role", OptionKind::Flag}, {"--package", OptionKind::Value}};
    Options opts;
    QString error;
    // error stays empty when parsing succeeded but no --port was given, which selects the fixed
    // message.
    if (!parse_options(args, kOptions, &opts, &error) || opts.value("--port").isEmpty()) {
        err_line(error.isEmpty() ? "upgrade needs --port PORT" : error);
        return kExitUsage;
    }
    const QString port = opts.value("--port");
    const bool switch_role = opts.flag("--switch-role");

    _st_dev_probe_info unit;
    if (!identify_unit(port, &unit, &error)) {
        err_line(error);
        out_line("result failed");
        return kExitFailed;
    }
    out_line(unit_line(unit));
    // The archive goes in only after the unit answered, so a wrong port leaves Upgrade/ untouched.
    if (opts.has("--package") && !install_offline_package(opts.value("--package"), &error)) {
        err_line(error);
        out_line("result failed");
        return kExitFailed;
    }

    // The headset package's version file serves serial units, RTX ones too.
    UpgVerManage::get_instance()->Update_configuration_file(UpgVerManage::KindHeadset);
    // The engine's input: the unit's role and current versions, with the target versions filled in
    // below.
    _st_dev_ver_info info;
    info.BsPu = unit.BsPu;
    info.McuVer = QString::fromLatin1(dev_field_text(unit.McuVer));
    info.AvdVer = QString::fromLatin1(dev_field_text(unit.AvdVer));
    info.HdVer = QString::fromLatin1(dev_field_text(unit.HdVer));
    PackageVersions pkg = package_versions(info.HdVer, info.BsPu);
    if (switch_role) {
        // The setting is read as an integer, so a missing one reads as 0 and refuses the switch.
        if (SettingManage::get_instance()->settings_get(kKeyMsFunc).toInt() == 0) {
            err_line("role switching is disabled (Config/MS_Func is 0)");
            out_line("result failed");
            return kExitFailed;
        }
        // A slave becomes master, anything else slave; the unit versions are
        // made up so that every image of the other role is written.
        info.BsPu = unit.BsPu == DevRolePortable ? DevRoleBase : DevRolePortable;
        info.McuVer = kRoleSwitchUnitVersion;
        info.AvdVer = kRoleSwitchUnitVersion;
        // Looked up again for the new role, replacing the versions found for the unit's own role.
        pkg = package_versions(info.HdVer, info.BsPu);
    }
    out_line("unit-versions\t" + info.McuVer + "\t" + info.AvdVer);
    out_line("package-versions\t" + pkg.mcu + "\t" + pkg.avd);
    // Either version missing means no firmware for this hardware version and role; nothing is sent
    // to the unit.
    if (pkg.mcu.isEmpty() || pkg.avd.isEmpty()) {
        err_line("the package has no firmware for hardware version " + info.HdVer);
        out_line("result failed");
        return kExitFailed;
    }
    info.StdMcuVer = pkg.mcu;
    info.StdAvdVer = pkg.avd;

    bool succeeded = false;
    UpgradeDev dev(port, QString::fromLatin1(dev_field_text(unit.SN)), static_cast<char>(unit.RtxDev));
    // Printed straight from the engine's thread: nothing here needs an event
    // loop, and the result is handed over under a lock.
    std::mutex result_lock;
    // Set by the finished handler on the engine's thread and read here after wait(); it stays
    // false when no finished signal arrives, which counts as failure.
    bool result = false;
    QObject::connect(&dev, &UpgradeDev::signal_upg_progress,
                     [](int value) { out_line(QString("progress %1").arg(value)); });
    QObject::connect(&dev, &UpgradeDev::signal_upg_finished, [&](bool ok) {
        std::lock_guard<std::mutex> lock(result_lock);
        result = ok;
    });
    // %02x pads to at least two hex digits, so a code of 5 prints as "country-code 0x05".
    QObject::connect(&dev, &UpgradeDev::signal_set_country_code,
                     [](uint32_t code) { out_line(QString::asprintf("country-code 0x%02x", code)); });
    // The record starts from the unit's identity and is tagged with this command, the target
    // versions and whether the role was switched.
    UpgradeRecord record = history_unit_record(unit);
    record.source = QStringLiteral("upgrade");
    record.package_mcu = info.StdMcuVer;
    record.package_avd = info.StdAvdVer;
    record.role_switched = switch_role;
    HistoryRun history;
    history.begin(record);
    // Taken before the run from the port and serial number, so the read-back can find the unit on
    // that port or under another name after it restarts.
    const readback::Expected expected =
        readback::expect(port, dev_serial_text(unit), info.StdMcuVer, info.StdAvdVer);
    dev.Start(info);
    // Blocks until the engine's thread ends; only then is result final.
    dev.wait();
    {
        std::lock_guard<std::mutex> lock(result_lock);
        succeeded = result;
    }
    QString failedStep = dev.failed_step();
    if (!succeeded)
        err_line("upgrade failed at: " + (failedStep.isEmpty() ? QStringLiteral("start") : failedStep));
    if (succeeded) {
        // The engine's success means every packet was accepted; the unit
        // counts as upgraded only once it reports the package's versions.
        succeeded = read_back_after_run(expected, &history.record(), &failedStep);
    }
    // The history entry is closed on both outcomes, with the failed step as it stands after the
    // read-back.
    history.finish(succeeded ? kHistoryOk : kHistoryFailed, failedStep);
    out_line(succeeded ? "result ok" : "result failed");
    return succeeded ? kExitOk : kExitFailed;
}
