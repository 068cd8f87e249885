#pragma once
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "package/firmwarepackage.h"
#include "upgrade/devverinfo.h"
#include "upgrade/failedstep.h"
#include "upgrade/stageprogress.h"
#include "upgrade/upgchannel.h"
#include "upgrade/upgimages.h"
#include "upgrade/upgport.h"


// One firmware upgrade of one serial headset unit, on the engine's own
// thread. README.md beside this file gives each stage's frames, time limits
// and retries. The engine is the driver, the pre-flight check, the MCU and
// DSP stages and the command channel (UpgChannel) that the radio stages,
// classes of their own, are handed:
//   upgradedev.cpp     driver: Start/run/doUpg, port and command channel
//   stageprogress.h    every percentage a run reports
//   upgpreflight.cpp   reads and checks every image a run will send, before any byte is sent;
//                      the stages send from that copy only (upgimages.h)
//   upgprelude.cpp     finishing an interrupted AVD burn before the run
//   mcuburn.cpp        MCU application image
//   dspburn.cpp        DSP images
//   countrycode.cpp    reading and writing the unit's country code
//   avdstage.h         AVD stage (avdburn.cpp, avdprogram.cpp)
//   rtxstage.h         RTX stage (rtxupgrade.cpp)
class UpgradeDev : public QThread, private UpgChannel
{
    Q_OBJECT
public:
    static constexpr int kPacketDataBytes = 1024;
    static constexpr int kPacketBytes = kPacketDataBytes + 2;   // target, counter, data
    static constexpr int kExchangeAttempts = 4;
    static constexpr int kMaxDspImages = 15;

    // The stage a run is in, in the order a run goes through them; a run
    // skips the stages its versions do not call for.
    enum class Stage {
        Idle,          // no run started yet
        Preflight,     // reading and checking the package images, opening the port
        CountryCode,   // reading (and writing) the unit's country code
        Prelude,       // finishing an interrupted AVD burn
        Mcu,
        Dsp,
        Avd,
        Rtx,
    };
    Q_ENUM(Stage)

    UpgradeDev(QString com_name, QString sn, QObject *parent = nullptr);
    UpgradeDev(QString com_name, QString sn, char rtx, QObject *parent = nullptr);
    ~UpgradeDev() override;

    // Runs the stages the versions call for on the engine's thread; the
    // result comes with signal_upg_finished (exactly once). The images come
    // from package (its files are looked up and read by the run's pre-flight
    // check), or from the headset package in the download directory.
    int Start(_st_dev_ver_info &info);
    int Start(_st_dev_ver_info &info, const FirmwarePackage &package);

    // Country code (the card reads it before Start).
    unsigned int CountryCode();
    void CountryCode(std::function<void(unsigned int)> done);
    // As CountryCode(), telling a failed read apart from the code 0.
    bool ReadCountryCode(unsigned int *code);
    // Config/CountryCode text as a number: hexadecimal, optional "0x", 0 when unreadable.
    static unsigned int ParseCountryCodeText(const QString &text);
    // Answer payload of the get command as a little-endian number of up to 4 bytes.
    static unsigned int CountryCodeFromPayload(const char *payload, int len);

    // Load address in a DSP image name: hexadecimal after the last "0x" before ".dat".
    static uint32_t DspLoadAddress(const QString &path);

    QString com_name() const { return m_com_name; }

    // Milliseconds the last run spent in the pauses the protocol prescribes
    // (delay_ms), as asked, not as slept; for a benchmark's floor. Any thread.
    qint64 prescribed_pause_ms() const { return m_prescribed_pause_ms.load(); }

    // Where the last run stopped, as a short text ("DSP stage, packet 17
    // refused 4 times"); set before signal_upg_finished(false) is emitted,
    // empty after a successful run. Any thread.
    QString failed_step() const;

    // The stage the current run is in, or the last run ended in. Any thread;
    // signal_upg_stage reports each change as it happens.
    Stage current_stage() const { return m_stage.load(); }

signals:
    void signal_upg_finished(bool Ok);
    void signal_upg_progress(int value);
    void signal_set_country_code(uint32_t code);
    // The run enters a stage; emitted on the engine's thread before the
    // stage's first progress.
    void signal_upg_stage(UpgradeDev::Stage stage);

protected:
    void run() override;

private:
    // Tests reach the stage helpers through this one class (tests/support).
    friend class UpgradeDevTestAccess;

    void run_locked(const class UpgradeDirLock &dirLock);
    bool doUpg();

    // Port and command channel.
    bool UpgInit();
    bool UpgDeinit();
    const QString &port_name() const override { return m_com_name; }
    bool SendData(char *buf, int len) override;
    bool SendHupCmd(char cmd, char *data, int len) override;
    bool RecvHupCmd(char *cmd, char *buf, int buf_len, unsigned short *len, int timeout_ms) override;
    bool RecvData(char *buf, int len, unsigned short *got, int timeout_ms) override;
    bool set_baudrate(int rate) override;
    bool port_open() const override;
    void delay_ms(int ms) override;
    void DebugRawData(bool write_dump, bool read_dump) override;
    void set_step(const char *step) override { m_step = step; }
    void progress(int value) override;
    // Processes this thread's events for at most ms milliseconds, sleeping
    // while nothing happens.
    void pump_events(int ms) override;
    void count_idle_sleep() override { m_idle_sleeps.fetch_add(1, std::memory_order_relaxed); }
    bool stop_requested() const override { return m_stop.load(std::memory_order_relaxed); }

    // Country-code stage of a run.
    bool CheckCountryCode();
    bool SendCountryCodeCmd();

    // DSP size table (136 bytes) for the images of this unit.
    bool PrepareDspFileSizeInfo(char *buf, int buf_len, int *len);

    // Prelude of every run.
    void TryFinishAvdBurnBeforeStartUpg();
    void TrySendFinishAvdBurnCmd();

    // MCU stage.
    bool McuBurn();
    bool SendMcuUpgStartCmd();
    bool SendMcuUpgFileSize();
    bool SendMcuUpgFileSizeCmd(unsigned int size);
    bool SendMcuUpgFile();
    bool SendMcuUpgFilePackCmd(char *packet, int len);
    bool SendMcuUpgEndCmd();

    // DSP stage.
    bool DspBurn();
    bool SendDspUpgStart(unsigned char retries);
    bool SendDspUpgStartCmd();
    bool SendDspUpgFileSize();
    bool SendDspUpgFileSizeCmd(char *payload, int len);
    bool SendDspUpgFile();
    bool SendDspSingleUpgFile(const UpgImage &image, int &counter);
    bool SendDspUpgFilePackCmd(char *packet, int len);
    bool SendDspUpgEndCmd();

    // Radio stage (AvdStage or RtxStage).
    bool radio_stage();

    enum StageFlag { StageMcu = 0x1, StageRadio = 0x2 };
    // Result of one command exchange.
    enum class Exchange { Ok, Failed, Refused };

    // Sends cmd with payload and waits for one answer frame; checks that the
    // answer repeats cmd and, when status_checked, that it was not refused.
    Exchange exchange(uint8_t cmd, const char *payload, int len, bool status_checked);
    // Repeats attempt up to kExchangeAttempts times, logging "ReSend" before
    // each repetition.
    bool with_resend(const std::function<bool()> &attempt);
    // The run's percentages (halved before a radio stage).
    StageProgress stage_progress() const { return StageProgress((m_stage_flags & StageRadio) != 0); }
    void set_stage(Stage stage);

    void release_port();

    // Reads every image the run's stages will send into m_images; false (and
    // a log line) when one is not a regular, non-empty, readable file or the
    // run cannot be made.
    bool preflight();
    bool read_image(const QString &path, UpgImage *out);
    // The DSP images of this unit into m_images.dsp.
    bool load_dsp_images();
    bool avd_images_sound();
    // Reads exactly len bytes of an open image (at most 12 reads).
    static bool read_chunk(class QIODevice &file, char *dst, int len);

    bool send_get_country_code(const char *who, unsigned int *code);
    void wait_country_code_job();
    bool read_country_code(unsigned int *code);

    QString m_com_name;
    QString m_sn;
    char m_rtx_dev = 0;
    int m_stage_flags = 0;
    std::atomic<Stage> m_stage{Stage::Idle};
    _st_dev_ver_info m_ver_info;
    // The package the run's images come from.
    FirmwarePackage m_package;
    // The images of the current run, read by its pre-flight check; engine
    // thread only while a run goes on.
    UpgImageSet m_images;
    unsigned int m_dsp_packet_total = 0;
    std::atomic_bool m_stop{false};
    // Times this engine slept waiting for its port, its session or a pause.
    std::atomic<int> m_idle_sleeps{0};
    // The unit's port; opened and used on the engine's thread only (or by
    // the caller's country-code read before a run).
    UpgPort m_port;
    std::atomic<qint64> m_prescribed_pause_ms{0};
    // The step the run is in (UPG_STEP), named when the run fails; engine
    // thread only.
    const char *m_step = nullptr;
    // Logs where the run stopped and reports the one result of a failed run.
    bool fail_run();
    // What the failed run's step text is made of; engine thread only.
    FailedStep m_fail;
    // The text of the last failed run, kept for failed_step().
    mutable std::mutex m_failed_lock;
    QString m_failed_text;
    // Keeps the text of a failed run; called before it is reported.
    void keep_failed_step();
    // A new stage begins: its failures are counted afresh.
    void enter_stage(Stage stage, const char *name);
    // Taken by the thread when run() ends and by the owner after joining it,
    // so that the end of the run is ordered before what the owner does next.
    std::mutex m_run_end_lock;
    void join_run();
    // The asynchronous CountryCode form runs on a pool worker; the engine
    // waits for it before it starts a run or goes away.
    std::mutex m_job_lock;
    std::condition_variable m_job_done;
    bool m_job_running = false;
};
