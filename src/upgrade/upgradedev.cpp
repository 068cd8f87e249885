/*
 * Runs one headset upgrade on its own QThread. Start picks the due stages from the version record
 * and starts the thread. run then takes the shared download-directory lock, checks every image,
 * opens the port and checks the country code, then runs the prelude, the MCU and DSP stages and
 * the AVD or RTX radio stage. The engine serves the stages as their command channel over its port,
 * and m_fail gathers the stage, step and last exchange so failed_step can describe a failure from
 * another thread. Each run emits signal_upg_finished once.
 */
#include "upgrade/upgradedev.h"

#include <QDeadlineTimer>

#include "package/upgradedirlock.h"
#include "package/upgvermanage.h"
#include "upgrade/avdstage.h"
#include "upgrade/rtxstage.h"
#include "upgrade/upglog.h"

namespace {
// Longest pause in one piece before a stop request is looked at.
constexpr int kStopCheckMs = 50;
constexpr int kAfterMcuStageMs = 1000;
constexpr int kBeforeRtxStageMs = 5000;
} // namespace

UpgradeDev::UpgradeDev(QString com_name, QString sn, QObject *parent)
    : UpgradeDev(std::move(com_name), std::move(sn), 0, parent)
{
}

UpgradeDev::UpgradeDev(QString com_name, QString sn, char rtx, QObject *parent)
    : QThread(parent), m_com_name(std::move(com_name)), m_sn(std::move(sn)), m_rtx_dev(rtx),
      m_package(UpgVerManage::installed_package(UpgVerManage::KindHeadset)),
      m_port(m_com_name, &m_stop, &m_idle_sleeps)
{
}

UpgradeDev::~UpgradeDev()
{
    // Ask a running upgrade to stop at its next wait instead of killing the
    // thread: the thread then closes and releases the port itself.
    if (isRunning())
        m_stop.store(true);
    join_run();
    // The port is released only after the run thread and the country-code job have ended, so
    // neither of them uses a freed port.
    wait_country_code_job();
    release_port();
}

int UpgradeDev::Start(_st_dev_ver_info &info)
{
    return Start(info, UpgVerManage::installed_package(UpgVerManage::KindHeadset));
}

int UpgradeDev::Start(_st_dev_ver_info &info, const FirmwarePackage &package)
{
    // A second Start during a run is ignored; Start returns 0 in every case.
    if (isRunning()) {
        UPG_LOG << "Already Start!";
        return 0;
    }
    // A finished earlier run and the asynchronous country-code query both
    // touched the engine's state.
    join_run();
    wait_country_code_job();
    m_ver_info = info;
    m_package = package;
    m_stage_flags = 0;
    // A stage is due when the unit's version differs from the standard one. An AVD mismatch alone
    // runs only the radio stage, and an MCU mismatch runs both MCU and DSP.
    if (info.StdAvdVer != info.AvdVer)
        m_stage_flags |= StageRadio;
    if (info.StdMcuVer != info.McuVer)
        m_stage_flags |= StageMcu;
    if (m_stage_flags == 0) {
        UPG_LOG << "No need to upgrade";
        emit signal_upg_finished(true);
        return 0;
    }
    // The stop flag, the pause counter and the failure text are reset before start, since the
    // previous run may have left them set.
    m_stop.store(false);
    m_prescribed_pause_ms.store(0);
    {
        std::lock_guard<std::mutex> lock(m_failed_lock);
        m_failed_text.clear();
    }
    start();
    return 0;
}

QString UpgradeDev::failed_step() const
{
    std::lock_guard<std::mutex> lock(m_failed_lock);
    return m_failed_text;
}

void UpgradeDev::set_stage(Stage stage)
{
    m_stage.store(stage);
    emit signal_upg_stage(stage);
}

void UpgradeDev::enter_stage(Stage stage, const char *name)
{
    set_stage(stage);
    m_fail.stage = name;
    m_fail.packet = 0;
    m_fail.accepted();
}

void UpgradeDev::keep_failed_step()
{
    m_fail.step = m_step;
    m_fail.stopped = stop_requested();
    // The text is built before the lock is taken, so readers of failed_step wait only for the
    // copy.
    const QString text = m_fail.text();
    std::lock_guard<std::mutex> lock(m_failed_lock);
    m_failed_text = text;
}

void UpgradeDev::join_run()
{
    // Taking the lock that run holds for its whole body orders this thread after run's last
    // writes, including the cleared images.
    wait();
    std::lock_guard<std::mutex> lock(m_run_end_lock);
}

void UpgradeDev::run()
{
    std::lock_guard<std::mutex> lock(m_run_end_lock);
    // No other run empties the download directory while this one runs.
    UpgradeDirLock dirLock(UpgradeDirLock::Shared, UpgradeDirLock::kSharedWaitMs, &m_stop);
    run_locked(dirLock);
    // The images are not needed after the run.
    m_images = UpgImageSet();
}

void UpgradeDev::run_locked(const UpgradeDirLock &dirLock)
{
    m_step = nullptr;
    m_fail.reset();
    set_stage(Stage::Preflight);
    m_fail.stage = "preflight of the package images";
    // On each of these early failures the port is not open (open releases it itself when it
    // fails), so the failure is only recorded and reported.
    if (dirLock.busy()) {
        UPG_LOG << (stop_requested() ? "stopped while the download directory was being emptied"
                                     : "the download directory is being emptied by another run");
        keep_failed_step();
        emit signal_upg_finished(false);
        return;
    }
    if (!preflight()) {
        keep_failed_step();
        emit signal_upg_finished(false);
        return;
    }
    m_fail.stage = "opening the port";
    if (!UpgInit()) {
        keep_failed_step();
        emit signal_upg_finished(false);
        return;
    }
    // A code that was configured but could not be written is a failed run,
    // not a successful upgrade of a unit that still carries the old code.
    set_stage(Stage::CountryCode);
    m_fail.stage = "country code";
    if (!CheckCountryCode()) {
        fail_run();
        release_port();
        return;
    }
    doUpg();
    release_port();
}

bool UpgradeDev::fail_run()
{
    UPG_LOG << "upgrade failed at:" << (m_step ? m_step : "start");
    keep_failed_step();
    emit signal_upg_finished(false);
    return false;
}

bool UpgradeDev::doUpg()
{
    set_stage(Stage::Prelude);
    m_fail.stage = "unfinished AVD burn";
    TryFinishAvdBurnBeforeStartUpg();
    if (m_stage_flags & StageMcu) {
        enter_stage(Stage::Mcu, "MCU stage");
        if (!McuBurn())
            return fail_run();
        // A 1000 ms pause separates the MCU and DSP stages; a failed MCU stage returns before it,
        // which skips DSP and the radio stage.
        delay_ms(kAfterMcuStageMs);
        enter_stage(Stage::Dsp, "DSP stage");
        if (!DspBurn())
            return fail_run();
    }
    const bool ok = !(m_stage_flags & StageRadio) || radio_stage();
    // A stop request makes every wait fail; never report such a run as done.
    if (stop_requested() || !ok)
        return fail_run();
    emit signal_upg_finished(true);
    return true;
}

bool UpgradeDev::radio_stage()
{
    if (!m_rtx_dev) {
        enter_stage(Stage::Avd, "AVD stage");
        return AvdStage(*this, m_images).AvdBurn();
    }
    enter_stage(Stage::Rtx, "RTX stage");
    // The module is reached through a hub session on the same port.
    m_port.close();
    delay_ms(kBeforeRtxStageMs);
    // The RTX steps name themselves in their own trace lines.
    m_step = "rtx upgrade";
    // A stop during the pause skips the RTX stage entirely; a result of -1 from the RTX stage is
    // its failure.
    return !stop_requested() && RtxStage(*this, m_images).DeviceUpgradeRtxFirmware() != -1;
}

bool UpgradeDev::UpgInit()
{
    return m_port.open();
}

bool UpgradeDev::UpgDeinit()
{
    release_port();
    return true;
}

void UpgradeDev::release_port()
{
    m_port.release();
}

bool UpgradeDev::SendData(char *buf, int len)
{
    return m_port.send(buf, len);
}

bool UpgradeDev::SendHupCmd(char cmd, char *data, int len)
{
    return m_port.send_frame(cmd, data, len);
}

bool UpgradeDev::RecvHupCmd(char *cmd, char *buf, int buf_len, unsigned short *len, int timeout_ms)
{
    return m_port.recv_frame(cmd, buf, buf_len, len, timeout_ms);
}

bool UpgradeDev::RecvData(char *buf, int len, unsigned short *got, int timeout_ms)
{
    return m_port.recv(buf, len, got, timeout_ms);
}

bool UpgradeDev::set_baudrate(int rate)
{
    return m_port.set_baudrate(rate);
}

bool UpgradeDev::port_open() const
{
    return m_port.is_open();
}

void UpgradeDev::pump_events(int ms)
{
    m_port.pump_events(ms);
}

void UpgradeDev::delay_ms(int ms)
{
    // The full requested length is counted as prescribed pause even when a stop ends it early; a
    // negative length adds nothing.
    m_prescribed_pause_ms.fetch_add(qMax(ms, 0));
    QDeadlineTimer deadline(ms);
    // The pause is cut into pumps of at most 50 ms so that a stop is seen quickly. A 1000 ms pause
    // takes about 20 slices, and the last one is shortened to the time left.
    while (!deadline.hasExpired() && !stop_requested())
        pump_events(qMin<qint64>(kStopCheckMs, qMax<qint64>(1, deadline.remainingTime())));
}

void UpgradeDev::DebugRawData(bool write_dump, bool read_dump)
{
    m_port.set_dump(write_dump, read_dump);
}

void UpgradeDev::progress(int value)
{
    emit signal_upg_progress(value);
}

UpgradeDev::Exchange UpgradeDev::exchange(uint8_t cmd, const char *payload, int len, bool status_checked)
{
    // The payload is copied because the channel takes a writable buffer, which leaves the caller's
    // const data untouched.
    QByteArray copy(payload, len);
    if (!SendHupCmd(static_cast<char>(cmd), copy.data(), len)) {
        m_fail.exchanged(cmd, FailedStep::NotSent);
        return Exchange::Failed;
    }
    char answer_cmd = 0;
    char answer[kAnswerBufBytes] = {};
    unsigned short answer_len = 0;
    if (!RecvHupCmd(&answer_cmd, answer, kAnswerBufBytes, &answer_len, kAnswerTimeoutMs)) {
        m_fail.exchanged(cmd, FailedStep::NotAnswered);
        return Exchange::Failed;
    }
    // The unit echoes the command; any other command in the answer counts as a failed exchange,
    // not as a refusal.
    if (static_cast<uint8_t>(answer_cmd) != cmd) {
        UPG_LOG << "get wrong cmd:" << upg_hex(static_cast<uint8_t>(answer_cmd)).constData();
        m_fail.exchanged(cmd, FailedStep::WrongAnswer);
        return Exchange::Failed;
    }
    // An answer without payload leaves the zeroed status byte: accepted.
    if (status_checked && static_cast<uint8_t>(answer[0]) == kStatusRefused) {
        m_fail.exchanged(cmd, FailedStep::Refused);
        return Exchange::Refused;
    }
    m_fail.accepted();
    return Exchange::Ok;
}

bool UpgradeDev::with_resend(const std::function<bool()> &attempt)
{
    // There are up to kExchangeAttempts tries. A stop request is checked only before a retry, so
    // the first attempt always runs.
    for (int i = 0; i < kExchangeAttempts; ++i) {
        if (i > 0) {
            if (stop_requested())
                return false;
            UPG_LOG << "ReSend";
        }
        if (attempt())
            return true;
    }
    return false;
}
