#include "upgrade/upgradedev.h"

#include "upgrade/upglog.h"

// The AVD radio stage is not part of this build yet. A run that
// needs one is refused by the preflight check before anything is sent; these
// bodies only guard against a direct call. The stage files replace this one.

QStringList UpgradeDev::radio_stage_images(bool *available)
{
    if (available)
        *available = m_rtx_dev != 0;
    return m_rtx_dev ? rtx_stage_images() : QStringList();
}

bool UpgradeDev::AvdBurn()
{
    UPG_LOG << "avd upgrade not available";
    return false;
}
