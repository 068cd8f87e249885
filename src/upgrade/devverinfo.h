#pragma once
#include <QString>

// What a device card hands to the upgrade engine: the unit's role and
// versions and the package's versions for that unit.
struct _st_dev_ver_info {
    int BsPu = 0;        // 0 base station / master, 1 portable unit / slave
    QString McuVer;      // unit's MCU application version
    QString AvdVer;      // unit's AVD (or radio) firmware version
    QString HdVer;       // unit's hardware version; selects the package directory
    QString StdMcuVer;   // package MCU version for this unit
    QString StdAvdVer;   // package AVD version for this unit
};

// The unit version a role switch pretends, so that every image is written.
constexpr char kRoleSwitchUnitVersion[] = "V0.0.0.0";
