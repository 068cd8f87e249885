/*
 * Turns the engine's stage reports into the stages a person reads and keeps the time estimate of
 * one run. A run begins with start() or start_hid(), which replace the estimate and reset the
 * stage and the done flag; stage() and progress() then feed it while the engine works.
 * engine_done() freezes the stage and notes the time, after which stage_at() reports Restarting
 * for kRestartShownMs and Checking from then on.
 */
#include "cardflow/runwatch.h"

namespace cardflow {

using runestimate::RunStage;

RunStage run_stage(UpgradeDev::Stage stage)
{
    switch (stage) {
    case UpgradeDev::Stage::Mcu:
        return RunStage::Mcu;
    case UpgradeDev::Stage::Dsp:
        return RunStage::Dsp;
    case UpgradeDev::Stage::Avd:
        return RunStage::Avd;
    case UpgradeDev::Stage::Rtx:
        return RunStage::Rtx;
    // Any engine stage not matched above reads as Preparing.
    default:
        return RunStage::Preparing;
    }
}

const char *run_stage_name(RunStage stage)
{
    switch (stage) {
    case RunStage::Preparing:
        return "preparing";
    case RunStage::Mcu:
        return "mcu";
    case RunStage::Dsp:
        return "dsp";
    case RunStage::Avd:
        return "avd";
    case RunStage::Rtx:
        return "rtx";
    case RunStage::Restarting:
        return "restarting";
    case RunStage::Checking:
        return "checking";
    }
    // Reached only for a value outside the enumerators, which gets an empty name.
    return "";
}

void RunWatch::start(const runestimate::RunShape &shape, qint64 now_ms)
{
    m_estimate = runestimate::RunEstimate(runestimate::model(shape));
    m_estimate.start(now_ms);
    m_stage = RunStage::Preparing;
    m_done = false;
}

void RunWatch::start_hid(qint64 now_ms)
{
    m_estimate = runestimate::RunEstimate(
        {{100, kHidModelMs}, {runestimate::kEngineDone, 0}, {runestimate::kReadBackDone, kRestartShownMs}});
    m_estimate.start(now_ms);
    // The device's own MCU flash, written through its boot loader.
    m_stage = RunStage::Mcu;
    m_done = false;
}

void RunWatch::stage(UpgradeDev::Stage stage)
{
    // Once the engine has reported success, late stage reports are dropped so they cannot hide
    // Restarting or Checking.
    if (!m_done)
        m_stage = run_stage(stage);
}

void RunWatch::progress(int percent, qint64 now_ms)
{
    m_estimate.progress(percent, now_ms);
}

void RunWatch::engine_done(qint64 now_ms)
{
    // A repeated success report keeps the first time, so the restart window is not pushed back.
    if (m_done)
        return;
    m_estimate.engine_done(now_ms);
    m_done = true;
    m_done_ms = now_ms;
}

RunStage RunWatch::stage_at(qint64 now_ms) const
{
    if (!m_done)
        return m_stage;
    // Example: done at 5000 ms, asked at 5600 gives 600 < 1000, so Restarting; asked at 6200 gives
    // Checking.
    return now_ms - m_done_ms < kRestartShownMs ? RunStage::Restarting : RunStage::Checking;
}

}  // namespace cardflow
