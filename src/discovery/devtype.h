#pragma once
#include "discovery/devprobeinfo.h"

// Sets BsPu (and RtxDev where the type implies it) from the device type text.
// False when the type is not one this program upgrades.
bool dev_type_classify(_st_dev_probe_info &info);
