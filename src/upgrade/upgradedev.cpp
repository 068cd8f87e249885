#include "upgrade/upgradedev.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstring>

#include "package/upgradedirlock.h"
#include "transport/hup.h"
#include "transport/uart.h"
#include "upgrade/upglog.h"

namespace {
constexpr int kBaudRate = 115200;
constexpr int kDataBits = 8;
constexpr int kNoParity = 0;
constexpr int kOneStop = 1;
constexpr int kNoFlowControl = 0;
constexpr int kAllDirections = 3;
constexpr int kOpenReadWrite = 3;
constexpr int kMaxZeroWrites = 10;
// Pause between polls when nothing arrived, so that waits do not spin.
constexpr int kIdlePollMs = 2;
// Longest wait on the port's readiness before a stop request is looked at.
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
      m_rx_payload(std::make_unique<databuf>())
{
}

UpgradeDev::~UpgradeDev()
{
    // Ask a running upgrade to stop at its next wait instead of killing the
    // thread: the thread then closes and releases the port itself.
    if (isRunning())
        m_stop.store(true);
    join_run();
    wait_country_code_job();
    release_port();
}

int UpgradeDev::Start(_st_dev_ver_info &info)
{
    if (isRunning()) {
        UPG_LOG << "Already Start!";
        return 0;
    }
    // A finished earlier run and the asynchronous country-code query both
    // touched the engine's state.
    join_run();
    wait_country_code_job();
    m_ver_info = info;
    m_stage_flags = 0;
    if (info.StdAvdVer != info.AvdVer)
        m_stage_flags |= StageRadio;
    if (info.StdMcuVer != info.McuVer)
        m_stage_flags |= StageMcu;
    if (m_stage_flags == 0) {
        UPG_LOG << "No need to upgrade";
        emit signal_upg_finished(true);
        return 0;
    }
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
    const QString text = m_fail.text();
    std::lock_guard<std::mutex> lock(m_failed_lock);
    m_failed_text = text;
}

void UpgradeDev::join_run()
{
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
    m_hex_image = UpgImage();
    hex_file.reset();
}

void UpgradeDev::run_locked(const UpgradeDirLock &dirLock)
{
    m_step = nullptr;
    m_fail.reset();
    set_stage(Stage::Preflight);
    m_fail.stage = "preflight of the package images";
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
        delay_ms(kAfterMcuStageMs);
        enter_stage(Stage::Dsp, "DSP stage");
        if (!DspBurn())
            return fail_run();
    }
    bool ok = true;
    if (m_stage_flags & StageRadio) {
        if (m_rtx_dev)
            enter_stage(Stage::Rtx, "RTX stage");
        else
            enter_stage(Stage::Avd, "AVD stage");
        if (m_rtx_dev) {
            if (m_uart)
                m_uart->uart_close();
            delay_ms(kBeforeRtxStageMs);
            // The RTX steps name themselves in their own trace lines.
            m_step = "rtx upgrade";
            ok = !stop_requested() && DeviceUpgradeRtxFirmware() != -1;
        } else {
            ok = AvdBurn();
        }
    }
    // A stop request makes every wait fail; never report such a run as done.
    if (stop_requested() || !ok)
        return fail_run();
    emit signal_upg_finished(true);
    return true;
}

bool UpgradeDev::UpgInit()
{
    if (!m_uart) {
        m_uart = new Uart(m_com_name, nullptr);
        UartCfgStruct cfg{kBaudRate, kDataBits, kNoParity, kOneStop, kNoFlowControl, kAllDirections};
        if (m_uart->uart_init(&cfg) == -1) {
            UPG_LOG << "uart init err!";
            release_port();
            return false;
        }
    }
    if (m_uart->uart_open(kOpenReadWrite, false) == -1) {
        UPG_LOG << "uart open err";
        release_port();
        return false;
    }
    if (!m_hup)
        m_hup = new Hup(true);
    m_uart->uart_set_debug_msg(false, false);
    return true;
}

bool UpgradeDev::UpgDeinit()
{
    release_port();
    return true;
}

void UpgradeDev::release_port()
{
    if (m_uart) {
        if (m_uart->uart_isopen())
            m_uart->uart_close();
        delete m_uart;
        m_uart = nullptr;
    }
    delete m_hup;
    m_hup = nullptr;
}

bool UpgradeDev::SendData(char *buf, int len)
{
    if (len < 1)
        return true;
    if (!m_uart || !buf)
        return false;
    int done = 0;
    int zero_writes = 0;
    while (done < len) {
        const int n = m_uart->uart_write(buf + done, len - done);
        if (n == -1)
            return false;
        if (n == 0) {
            if (++zero_writes >= kMaxZeroWrites) {
                UPG_LOG << "send data timeout";
                return false;
            }
            pump_events(kIdlePollMs);
            continue;
        }
        done += n;
    }
    return true;
}

bool UpgradeDev::SendHupCmd(char cmd, char *data, int len)
{
    if (!m_hup || len < 0 || len > HUP_MAX_PAYLOAD)
        return false;
    auto frame = std::make_unique<packegebuf>();
    const int n = m_hup->hup_pack(cmd, data, static_cast<unsigned short>(len), frame.get());
    if (n < 0)
        return false;
    return SendData(frame->buf, n);
}

bool UpgradeDev::RecvHupCmd(char *cmd, char *buf, int buf_len, unsigned short *len, int timeout_ms)
{
    if (!m_uart || !m_hup || !cmd || !len || (buf_len > 0 && !buf))
        return false;
    QDeadlineTimer deadline(timeout_ms);
    char chunk[kReadChunkBytes];
    while (!deadline.hasExpired() && !stop_requested()) {
        const int n = m_uart->uart_read(chunk, kReadChunkBytes);
        if (n == -1)
            return false;
        if (n == 0) {
            wait_input(deadline);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            char c = 0;
            unsigned short l = 0;
            if (m_hup->hup_unpack(chunk[i], &c, m_rx_payload.get(), &l) == Hup::UnpackFrame) {
                *cmd = c;
                *len = l;
                if (buf_len > 0)
                    std::memcpy(buf, m_rx_payload->buf, qMin<int>(l, buf_len));
                return true;
            }
        }
    }
    UPG_LOG << "recv hup cmd timeout";
    return false;
}

bool UpgradeDev::RecvData(char *buf, int len, unsigned short *got, int timeout_ms)
{
    if (!m_uart || !got)
        return false;
    QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        const int n = m_uart->uart_read(buf, len);
        if (n == -1)
            return false;
        if (n > 0) {
            *got = static_cast<unsigned short>(n);
            return true;
        }
        if (deadline.hasExpired() || stop_requested())
            return false;
        wait_input(deadline);
    }
}

void UpgradeDev::wait_input(const QDeadlineTimer &deadline)
{
    // Wakes as the answer's first bytes arrive instead of on a fixed tick;
    // never shorter than the old tick, so that counted polls keep their
    // length, and short enough to notice a stop request.
    m_idle_sleeps.fetch_add(1, std::memory_order_relaxed);
    const int ms = static_cast<int>(qBound<qint64>(kIdlePollMs, deadline.remainingTime(), kStopCheckMs));
    if (m_uart->uart_wait_readable(ms) < 0)
        pump_events(kIdlePollMs);   // lets the port's queued error notice close it
}

void UpgradeDev::pump_events(int ms)
{
    m_idle_sleeps.fetch_add(1, std::memory_order_relaxed);
    // A short local loop instead of bare processEvents: it handles the port's
    // notifiers (so written bytes leave and read bytes arrive) and sleeps
    // when there is nothing to do.
    QEventLoop loop;
    QTimer::singleShot(qMax(ms, 1), &loop, &QEventLoop::quit);
    loop.exec();
}

void UpgradeDev::delay_ms(int ms)
{
    m_prescribed_pause_ms.fetch_add(qMax(ms, 0));
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired() && !stop_requested())
        pump_events(qMin<qint64>(kStopCheckMs, qMax<qint64>(1, deadline.remainingTime())));
}

void UpgradeDev::DebugRawData(bool write_dump, bool read_dump)
{
    if (m_uart)
        m_uart->uart_set_debug_msg(write_dump, read_dump);
}

void UpgradeDev::progress(int value)
{
    emit signal_upg_progress(value);
}

bool UpgradeDev::run_steps(std::initializer_list<StageStep> steps,
                           const std::function<void(const StageStep &)> &failed)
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

UpgradeDev::Exchange UpgradeDev::exchange(uint8_t cmd, const char *payload, int len, bool status_checked)
{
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
