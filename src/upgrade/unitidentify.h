#pragma once
#include <QString>

#include "discovery/devprobeinfo.h"

// Identifies the unit on one serial port the way discovery does (command
// 0xB1, the 77-byte answer, role and RTX flag from the device type), without
// running discovery. False with *error set when the port cannot be opened,
// the unit does not answer or its device type is unknown.
bool identify_unit(const QString &port, _st_dev_probe_info *info, QString *error);

// Asks the 2.4 GHz device, in its application mode, who it is (one identify
// report, answered within answerMs), and fills the record as discovery does:
// port "HID", MCU and hardware versions, serial number, role. False when the
// device is away, in its boot loader or silent.
bool identify_hid_device(_st_dev_probe_info *info, int answerMs);
