#pragma once
// One upgrade run as a person watches it: the stage in words and the time
// left, from the engine's stage and percentages and the model of the
// protocol (upgrade/runestimate.h). Shared by the card's upgrading page and
// update's lines, so both say the same. Plain value, the caller's clock
// (milliseconds from any fixed start); one owner, no threads.
#include <QtGlobal>

#include "upgrade/runestimate.h"
#include "upgrade/upgradedev.h"

namespace cardflow {

// The stage a person reads for the engine's.
runestimate::RunStage run_stage(UpgradeDev::Stage stage);

// The stage's name in update's lines: "preparing", "mcu", "dsp", "avd",
// "rtx", "restarting", "checking".
const char *run_stage_name(runestimate::RunStage stage);

class RunWatch
{
public:
    // How long after the engine's success the unit is shown restarting;
    // then it is being checked until the read-back ends.
    static constexpr qint64 kRestartShownMs = 1000;
    // The 2.4 GHz device's job, modelled as one stretch: a realistic image
    // (480 KiB) at one report per 1 ms USB frame.
    static constexpr double kHidModelMs = 12000;

    // A serial run of this shape starts now.
    void start(const runestimate::RunShape &shape, qint64 now_ms);
    // The 2.4 GHz device's run starts now.
    void start_hid(qint64 now_ms);
    void stage(UpgradeDev::Stage stage);
    void progress(int percent, qint64 now_ms);
    // The engine (or the 2.4 GHz job) reported its success: the read-back runs.
    void engine_done(qint64 now_ms);

    bool running() const { return m_estimate.started(); }
    runestimate::RunStage stage_at(qint64 now_ms) const;
    qint64 left_ms(qint64 now_ms) const { return m_estimate.remaining_ms(now_ms); }

private:
    runestimate::RunEstimate m_estimate;
    runestimate::RunStage m_stage = runestimate::RunStage::Preparing;
    bool m_done = false;
    qint64 m_done_ms = 0;
};

}  // namespace cardflow
