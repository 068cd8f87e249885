#pragma once
#include <QString>

// Pages of a device card; the value is the index of its stacked widget.
enum EM_WIDGET_PAGE_t {
    PAGE_NONE = -1,          // no page change
    PAGE_LATEST_VERSION = 0, // pg_LatestVersion: the unit runs the package
    PAGE_NEED_UPGRADE = 1,   // pg_NeedUpgrade: new firmware offered
    PAGE_CHECK_NET = 2,      // pg_CheckNetVersion: asking the update server
    PAGE_UPGRADING = 3,      // pg_Upgrading: progress
    PAGE_UPG_OK = 4,         // pg_UpgOk
    PAGE_UPG_FAIL = 5,       // pg_UpgFail: retry offered
    PAGE_NET_FAIL = 6,       // pg_NetFail: update check failed
};

// What the card manager hands to a new device card; the card keeps a copy
// and rewrites the role and version fields as its flow goes on.
struct _st_DevCardDialog_Cfg
{
    int MsFunc = 0;       // Config/MS_Func: role switch allowed
    int Index = 0;        // cards open before this one
    int Logo = 0;         // Config/Logo
    int Language = 0;     // Config/Language: 0 Chinese, 1 English, 2 (or other) Russian
    int BsPu = 0;         // 0 base station / master, 1 portable unit / slave, 2 other
    int RtxDev = 0;       // non-zero: the unit carries an RTX radio
    QString ComName;      // port name; "HID" for the 2.4 GHz device
    QString McuVer;       // unit's MCU version
    QString AvdVer;       // unit's AVD version
    QString HdVer;        // unit's hardware version
    QString StdMcuVer;    // package MCU version for the unit's role
    QString StdAvdVer;    // package AVD version for the unit's role
    QString StdPuMcuVer;  // package MCU version for role 1
    QString StdPuAvdVer;  // package AVD version for role 1
    QString StdBsMcuVer;  // package MCU version for role 0
    QString StdBsAvdVer;  // package AVD version for role 0
    QString Version;      // Version/V
    QString SN;           // serial number, each byte as signed hexadecimal
    QString SerialText;   // serial number as "list" prints it (upgrade history)
    QString DevType;      // device type text of the identification
};
