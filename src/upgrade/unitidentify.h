#pragma once
#include <QString>

#include "discovery/devprobeinfo.h"

// Identifies the unit on one serial port the way discovery does (command
// 0xB1, the 77-byte answer, role and RTX flag from the device type), without
// running discovery. False with *error set when the port cannot be opened,
// the unit does not answer or its device type is unknown.
bool identify_unit(const QString &port, _st_dev_probe_info *info, QString *error);
