#pragma once
#include <QBuffer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "upgrade/avdrequest.h"
#include "upgrade/devverinfo.h"
#include "upgrade/failedstep.h"
#include "upgrade/hexparse.h"
#include "upgrade/rtxregions.h"
#include "upgrade/stageprogress.h"
#include "upgrade/upgimages.h"

class Hup;
class Uart;
struct databuf;

// One firmware upgrade of one serial headset unit, on the engine's own
// thread. README.md beside this file gives each stage's frames, time limits
// and retries. The stages live in their own files:
//   upgradedev.cpp     driver: Start/run/doUpg, port and command channel, step runner
//   stageprogress.h    every percentage a run reports
//   upgpreflight.cpp   reads and checks every image a run will send, before any byte is sent;
//                      the stages send from that copy only (upgimages.h)
//   upgprelude.cpp     finishing an interrupted AVD burn before the run
//   mcuburn.cpp        MCU application image
//   dspburn.cpp        DSP images
//   countrycode.cpp    reading and writing the unit's country code
//   unitidentify.cpp   identification of the unit on the port (command-line front end)
//   avdburn.cpp        AVD stage: boot ROM, preloader, flash loader, packet layer, finish
//   avdprogram.cpp     AVD erase, program (HexParse owner) and verify
//   rtxupgrade.cpp     RTX radio stage
class UpgradeDev : public QThread, public HexParse
{
    Q_OBJECT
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

    static constexpr int kPacketDataBytes = 1024;
    static constexpr int kPacketBytes = kPacketDataBytes + 2;   // target, counter, data
    static constexpr int kAnswerBufBytes = 100;
    static constexpr int kAnswerTimeoutMs = 1000;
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
    // result comes with signal_upg_finished (exactly once).
    int Start(_st_dev_ver_info &info);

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
    // Checksums of the radio boot protocols (CRC-16 of flash-loader packets,
    // XOR of boot-ROM downloads).
    static unsigned short CRC16_1(unsigned char *data, unsigned short len);
    static char crc_xor(char init, char *data, unsigned int len);
    static unsigned short crc16_1(char *data, unsigned short len);

    // Opens the port, asks the unit to identify itself (0xB1) and closes the
    // port again; payload receives the answer's payload.
    bool ReadIdentity(QByteArray *payload);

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
    // Tests reach the stage helpers through this one class (tests/upgrade).
    friend class UpgradeDevTestAccess;

    void run_locked(const class UpgradeDirLock &dirLock);
    bool doUpg();

    // Port and command channel.
    bool UpgInit();
    bool UpgDeinit();
    bool SendData(char *buf, int len);
    bool SendHupCmd(char cmd, char *data, int len);
    bool RecvHupCmd(char *cmd, char *buf, int buf_len, unsigned short *len, int timeout_ms);
    bool RecvData(char *buf, int len, unsigned short *got, int timeout_ms);
    void delay_ms(int ms);
    void DebugRawData(bool write_dump, bool read_dump);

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

    // Radio stages.
    bool AvdBurn();
    int DeviceUpgradeRtxFirmware();

    enum StageFlag { StageMcu = 0x1, StageRadio = 0x2 };
    // Result of one command exchange.
    enum class Exchange { Ok, Failed, Refused };

    // Sends cmd with payload and waits for one answer frame; checks that the
    // answer repeats cmd and, when status_checked, that it was not refused.
    Exchange exchange(uint8_t cmd, const char *payload, int len, bool status_checked);
    // Repeats attempt up to kExchangeAttempts times, logging "ReSend" before
    // each repetition.
    bool with_resend(const std::function<bool()> &attempt);
    void progress(int value);
    // The run's percentages (halved before a radio stage).
    StageProgress stage_progress() const { return StageProgress((m_stage_flags & StageRadio) != 0); }
    void set_stage(Stage stage);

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
    // the first failure logs it through failed (when given) and returns false.
    bool run_steps(std::initializer_list<StageStep> steps,
                   const std::function<void(const StageStep &)> &failed = nullptr);
    bool stop_requested() const { return m_stop.load(std::memory_order_relaxed); }
    // Processes this thread's events for at most ms milliseconds, sleeping
    // while nothing happens.
    void pump_events(int ms);
    // Waits until the port has bytes to read, at most until deadline (at
    // least one poll tick, at most a stop-check interval).
    void wait_input(const class QDeadlineTimer &deadline);
    void release_port();

    // Reads every image the run's stages will send into m_images; false (and
    // a log line) when one is not a regular, non-empty, readable file or the
    // run cannot be made.
    bool preflight();
    bool read_image(const QString &path, UpgImage *out);
    // The DSP images of this unit into m_images.dsp.
    bool load_dsp_images();
    bool avd_images_sound();
    QStringList radio_stage_images(bool *available);
    QString mcu_image_path() const;
    QStringList dsp_image_paths() const;
    // Reads exactly len bytes of an open image (at most 12 reads).
    static bool read_chunk(class QIODevice &file, char *dst, int len);

    bool send_get_country_code(const char *who, unsigned int *code);
    void wait_country_code_job();
    bool read_country_code(unsigned int *code);

    QString m_com_name;
    QString m_sn;
    char m_rtx_dev = 0;
    Hup *m_hup = nullptr;
    Uart *m_uart = nullptr;
    int m_stage_flags = 0;
    std::atomic<Stage> m_stage{Stage::Idle};
    _st_dev_ver_info m_ver_info;
    // The images of the current run, read by its pre-flight check; engine
    // thread only while a run goes on.
    UpgImageSet m_images;
    unsigned int m_dsp_packet_total = 0;
    std::unique_ptr<databuf> m_rx_payload;
    std::atomic_bool m_stop{false};
    // Times this engine slept waiting for its port, its session or a pause.
    std::atomic<int> m_idle_sleeps{0};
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

    // --- AVD radio stage (avdburn.cpp, avdprogram.cpp) ---
    bool AvdProgram(_CV_PROGRAM_TYPE_E type);
    bool SendAvdEnterBootMode(unsigned char retries);
    bool SendAvdEnterBootModeCmd();
    bool CheckIfAvdEnterBootMode();
    bool DownloadAvdPreloader();
    bool SendAvdPreloaderFileSize();
    bool SendAvdPreloaderFileSizeCmd(unsigned short size);
    bool SendAvdPreloaderFile();
    bool SendAvdPreloaderFileEndDNLDCmd();
    bool SendAvdPreloaderStartCmd();
    bool AvdChangeBaudrate(unsigned int rate);
    bool SendAvdChangeBaudrateCmd(unsigned int rate);
    bool CheckIfAvdBaudrateChanged(unsigned int rate);
    bool DownloadAvdFlashloader();
    bool SendAvdFlashloaderFileSize();
    bool SendAvdFlashloaderFileSizeCmd(unsigned short size);
    bool SendAvdFlashloaderFile();
    bool CheckAvdFlashloader();
    bool SendAvdReadSWVersionCmd();
    bool WriteAvdFlashloaderConfig();
    bool ReadAvdFlashloaderProprietaryData();
    bool SendAvdFlashloaderPacket(_cv_avd_send_packet_t *p);
    bool UnpackAvdFlashloaderMsg(char *buf, unsigned int len, _cv_avd_recv_packet_t *p);
    bool WaitAvdFlashloaderCfm(unsigned char primitive, unsigned int polls, _cv_avd_recv_packet_t &p);
    bool SendFinishAvdBurnCmd();
    bool EraseAvdSectors(_CV_PROGRAM_TYPE_E type);
    bool EraseAvdFirmwareSectors();
    bool EraseAvdColaSectors();
    bool EraseAvdAttSectors();
    bool ProgramAvdFirmware(_CV_PROGRAM_TYPE_E type);
    bool HexParseCallBack(int type, unsigned char *data, int len, unsigned int addr) override;
    bool FileOpen() override;
    int FileRead(unsigned char *buf, int size) override;
    void FileClose() override;
    bool SendAvdFirmwarePacket();
    bool VerifyAvd(_CV_PROGRAM_TYPE_E type);
    bool VerifyAvdFirmware();
    bool VerifyAvdCola();
    bool VerifyAvdAtt();
    bool isAvdAttFirmwareExists();

    QStringList avd_stage_images();
    bool avd_set_baudrate(int rate);
    bool avd_send_boot_bytes(std::initializer_list<uint8_t> bytes);
    // Exactly one byte equal to expected within timeout_ms.
    enum class AvdAnswer { Expected, Other, Nothing };
    AvdAnswer avd_wait_byte(uint8_t expected, int max_bytes, int timeout_ms);
    // avd_wait_byte that logs other_log for a wrong answer and timeout_log
    // (when given) for none.
    bool avd_expect_byte(uint8_t expected, int max_bytes, int timeout_ms, const char *other_log,
                         const char *timeout_log = nullptr);
    bool avd_send_image(const UpgImage &image, int chunk_bytes, int pause_ms, const char *open_err,
                        const char *read_err, uint8_t *xor_value);
    bool avd_request(uint8_t confirm, unsigned int polls, _cv_avd_recv_packet_t &cfm);
    bool avd_erase_sectors(_CV_PROGRAM_TYPE_E type);
    bool avd_verify(_CV_PROGRAM_TYPE_E type, const char *name);
    bool avd_program_steps(_CV_PROGRAM_TYPE_E type);
    const UpgImage &avd_image(_CV_PROGRAM_TYPE_E type) const;
    int m_avd_progress_base = 0;
    _cv_avd_send_packet_t m_avd_request{};
    _cv_avd_recv_packet_t m_avd_confirm{};
    AvdRequestBuilder m_avd_builder;
    UpgImage m_hex_image;
    std::unique_ptr<QBuffer> hex_file;
    qint64 m_hex_file_size = 0;

    // --- RTX radio stage (rtxupgrade.cpp) ---
    int send_rtx_upg_start_cmd(void *session);
    bool enter_bootmode();
    bool download_preloader();
    bool change_baudrate(unsigned int rate);
    bool download_flashloader();
    bool check_flash_loader();
    bool upgrade_rtx_erase_sectors();
    bool program_firmware(EM_RTX_RW_EVENT_t mode);
    bool verify_firmware_flash();
    void finish_upgrade();
    bool send_flash_loader_packet(st_rtx_send_packet *p);
    bool flash_loader_msg_unpack(char *buf, unsigned int len, st_rtx_recv_packet *p);
    bool wait_rtx_cfm(unsigned char primitive, unsigned int polls, st_rtx_recv_packet &p);
    // Preloader, flash loader and SPIHEX image of the RTX stage (for the preflight).
    QStringList rtx_stage_images() const;

    enum class RtxPoll { Nothing, Message, Failed };
    bool rtx_run_steps();
    // One read of the session's records; when none is there, sleeps until
    // the session has an event or the deadline passes.
    RtxPoll rtx_poll(char *buf, int size, struct st_comm_record *rec, const class QDeadlineTimer &deadline);
    void rtx_wait_event(const class QDeadlineTimer &deadline);
    static class QDeadlineTimer rtx_poll_deadline(unsigned int polls);
    bool rtx_write_raw(const char *data, int len);
    bool rtx_write_byte(uint8_t byte);
    bool rtx_wait_raw_byte(uint8_t byte, int polls);
    bool rtx_hup_command(uint8_t cmd, const QByteArray &payload);
    bool rtx_request(st_rtx_send_packet &request, unsigned char confirm, st_rtx_recv_packet &cfm);
    QString rtx_image_path() const;
    QString rtx_preloader_path() const;
    QString rtx_flashloader_path() const;
    void *m_rtx_session = nullptr;
    RtxRegionWalk m_rtx_walk;
    st_rtx_send_packet m_rtx_request{};
    st_rtx_recv_packet m_rtx_confirm{};
};
