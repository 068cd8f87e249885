#include "upgrade/upgradedev.h"

#include "upgrade/upglog.h"

// The AVD and RTX radio stages are not part of this build yet. A run that
// needs one is refused by the preflight check before anything is sent; these
// bodies only guard against a direct call. The stage files replace this one.

QStringList UpgradeDev::radio_stage_images(bool *available)
{
    if (available)
        *available = false;
    return {};
}

bool UpgradeDev::AvdBurn()
{
    UPG_LOG << "avd upgrade not available";
    return false;
}

int UpgradeDev::DeviceUpgradeRtxFirmware()
{
    UPG_LOG << "rtx upgrade not available";
    return -1;
}
