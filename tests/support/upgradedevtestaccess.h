#pragma once
// The one door of the tests to UpgradeDev's private stage helpers (a friend
// of the engine). Callers of the engine use only its public surface; tests
// that check a single step from the inside go through here.
#include "upgrade/avdstage.h"
#include "upgrade/upgradedev.h"

class UpgradeDevTestAccess
{
public:
    static bool PrepareDspFileSizeInfo(UpgradeDev &dev, char *buf, int buf_len, int *len)
    {
        return dev.PrepareDspFileSizeInfo(buf, buf_len, len);
    }
    // The AVD stage of an engine that has no run going.
    static bool SendAvdFlashloaderPacket(UpgradeDev &dev, _cv_avd_send_packet_t *p)
    {
        return AvdStage(dev, dev.m_images).SendAvdFlashloaderPacket(p);
    }
    static bool SendAvdChangeBaudrateCmd(UpgradeDev &dev, unsigned int rate)
    {
        return AvdStage(dev, dev.m_images).SendAvdChangeBaudrateCmd(rate);
    }
    static int idleSleeps(const UpgradeDev &dev) { return dev.m_idle_sleeps.load(); }
};
