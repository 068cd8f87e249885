#pragma once
#include <QString>

#include <cstdint>
#include <functional>
#include <initializer_list>

// The command channel of one upgrade run, as its stages see it: HUP frames
// and bare bytes on the unit's port, the pauses the protocols prescribe, the
// stop request, and what the run reports (its step, its percentages). The
// engine (UpgradeDev) implements it on its own thread; the radio stages
// (AvdStage, RtxStage) are handed it for the length of their stage and never
// reach the engine otherwise.
class UpgChannel
{
public:
    // HUP commands of the upgrade protocols (PC -> unit; the unit answers
    // with the same command).
    enum UpgCmd : uint8_t {
        CmdUpgStart = 0xA1,
        CmdUpgFileSize = 0xA2,
        CmdUpgFilePack = 0xA3,
        CmdUpgEnd = 0xA4,
        CmdGetCountryCode = 0x74,
        CmdSetCountryCode = 0x75,
        CmdIdentify = 0xB1,
    };
    // First payload byte of the start, size, packet and end commands.
    enum UpgTarget : uint8_t {
        TargetMcu = 0x34,
        TargetAvd = 0x36,
        TargetDsp = 0x37,
    };
    // First payload byte of a packet or end answer that refuses it.
    static constexpr uint8_t kStatusRefused = 1;
    static constexpr int kAnswerBufBytes = 100;
    static constexpr int kAnswerTimeoutMs = 1000;

    virtual ~UpgChannel() = default;

    // The unit's port: names the run in every log line.
    virtual const QString &port_name() const = 0;

    // One HUP frame out; one whole answer frame in within timeout_ms (at
    // most buf_len payload bytes copied, *len the whole payload's length).
    virtual bool SendHupCmd(char cmd, char *data, int len) = 0;
    virtual bool RecvHupCmd(char *cmd, char *buf, int buf_len, unsigned short *len, int timeout_ms) = 0;
    // Bare bytes out (all of them); whatever arrived in, within timeout_ms.
    virtual bool SendData(char *buf, int len) = 0;
    virtual bool RecvData(char *buf, int len, unsigned short *got, int timeout_ms) = 0;
    virtual bool set_baudrate(int rate) = 0;
    // False once the port failed (an unplugged unit).
    virtual bool port_open() const = 0;
    // The port's dumps of written and read bytes in the log.
    virtual void DebugRawData(bool write_dump, bool read_dump) = 0;

    // A pause the protocol prescribes (ends early on a stop request).
    virtual void delay_ms(int ms) = 0;
    // Processes this thread's events for at most ms milliseconds, sleeping
    // while nothing happens (a wait with nothing to read yet).
    virtual void pump_events(int ms) = 0;
    // Counts one sleep of a wait that blocks elsewhere (a hub session).
    virtual void count_idle_sleep() = 0;
    virtual bool stop_requested() const = 0;

    // The step the run is in, named when the run fails.
    virtual void set_step(const char *step) = 0;
    virtual void progress(int percent) = 0;

    // One step of a stage, run from the stage's table: what it does, the
    // line the log gets when it fails (null: the step logs its own), the
    // percentage reported after it (kNoPercent: none) and whether the line's
    // traffic is shown from a failure on.
    struct StageStep {
        std::function<bool()> run;
        const char *failure;
        int percent;
        bool dump_on_failure;
    };
    static constexpr int kNoPercent = -1;
    // Runs the steps in order and reports each one's percentage after it; at
    // the first failure hands it to failed (when given) and returns false.
    bool run_steps(std::initializer_list<StageStep> steps,
                   const std::function<void(const StageStep &)> &failed = nullptr)
    {
        for (const StageStep &step : steps) {
            // A stop request makes every wait fail; the step then names itself.
            if (!step.run()) {
                if (failed)
                    failed(step);
                return false;
            }
            if (step.percent != kNoPercent)
                progress(step.percent);
        }
        return true;
    }
};
