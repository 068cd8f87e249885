#include "upgrade/upgradedev.h"

#include "upgrade/upglog.h"

namespace {
// A unit left in the AVD boot path listens at the boot baud rate; a normal
// unit at the run's rate. The finish command is tried at both.
constexpr int kBootBaudRate = 19200;
constexpr int kRunBaudRate = 115200;
constexpr int kAfterPreludeMs = 1000;
} // namespace

void UpgradeDev::TryFinishAvdBurnBeforeStartUpg()
{
    UPG_STEP("try finish avd burn before start upg");
    const StageProgress bar = stage_progress();
    progress(bar.prelude(StageProgress::PreludeStart));
    m_port.set_baudrate(kBootBaudRate);
    TrySendFinishAvdBurnCmd();
    progress(bar.prelude(StageProgress::PreludeMid));
    m_port.set_baudrate(kRunBaudRate);
    TrySendFinishAvdBurnCmd();
    delay_ms(kAfterPreludeMs);
    progress(bar.prelude(StageProgress::PreludeEnd));
}

void UpgradeDev::TrySendFinishAvdBurnCmd()
{
    UPG_STEP("try send finish avd burn cmd");
    if (!SendHupCmd(static_cast<char>(CmdIdentify), nullptr, 0))
        return;
    char cmd = 0;
    char answer[kAnswerBufBytes] = {};
    unsigned short len = 0;
    // A unit at the other rate cannot read the frame: waiting out its
    // answer time belongs to the protocol's own time, like a pause.
    if (!RecvHupCmd(&cmd, answer, kAnswerBufBytes, &len, kAnswerTimeoutMs) && !stop_requested())
        m_prescribed_pause_ms.fetch_add(kAnswerTimeoutMs);
}
