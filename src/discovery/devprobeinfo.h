#pragma once
#include <QString>
#include <cstdint>

#include "transport/fieldtext.h"

// Identification answer of a unit (payload of command 0xB1), 77 bytes:
//   DevType 16, McuVer 16, HdVer 16, AvdVer 16 (NUL-padded texts, not always
//   NUL-terminated), SN 11 raw bytes, role byte, RTX byte.
// A device-information record is the 64-byte port name followed by those
// 77 bytes; records are copied byte for byte.
constexpr int DEV_COMNAME_SIZE = 64;
constexpr int DEV_TEXT_SIZE = 16;
constexpr int DEV_SN_SIZE = 11;
constexpr int DEV_ID_PAYLOAD_SIZE = 4 * DEV_TEXT_SIZE + DEV_SN_SIZE + 2;
constexpr int DEV_PROBE_INFO_SIZE = DEV_COMNAME_SIZE + DEV_ID_PAYLOAD_SIZE;

// Port name (ComName) of the 2.4 GHz USB device's record.
constexpr char kHidPortName[] = "HID";

// Roles (BsPu).
enum EM_DEV_ROLE_t : uint8_t {
    DevRoleBase = 0,     // base station / master headset
    DevRolePortable = 1, // portable unit / slave headset
    DevRoleOther = 2,    // undetermined
};

#pragma pack(push, 1)
struct _st_dev_probe_info
{
    char ComName[DEV_COMNAME_SIZE]; // NUL-terminated; "HID" for the 2.4 GHz device
    char DevType[DEV_TEXT_SIZE];
    char McuVer[DEV_TEXT_SIZE];
    char HdVer[DEV_TEXT_SIZE];
    char AvdVer[DEV_TEXT_SIZE];
    char SN[DEV_SN_SIZE];
    uint8_t BsPu;   // EM_DEV_ROLE_t
    uint8_t RtxDev; // non-zero: the unit carries an RTX radio
};
#pragma pack(pop)

static_assert(sizeof(_st_dev_probe_info) == DEV_PROBE_INFO_SIZE, "record is 141 packed bytes");

// The serial number as "list" prints it, the card and the upgrade history
// keep it: the text up to the first NUL, or "hex:" and every byte when that
// text is not printable ASCII.
QString dev_serial_text(const char *sn, int len);
QString dev_serial_text(const _st_dev_probe_info &info);

struct UpgradeRecord;
// A history record's unit fields (port, type, serial number, role, RTX flag,
// the versions before) from an identification.
UpgradeRecord history_unit_record(const _st_dev_probe_info &info);
