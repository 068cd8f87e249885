// AVD stage: the chip's boot ROM, the preloader, the baud-rate change, the
// flash loader and its packet layer, and the finish command. Erase, program
// and verify are in avdprogram.cpp.
#include "upgrade/avdstage.h"

#include <QDeadlineTimer>
#include <QBuffer>
#include <memory>

#include "transport/checksum.h"
#include "upgrade/stageprogress.h"
#include "upgrade/upglog.h"

namespace {
// Bare boot-ROM and preloader bytes.
enum AvdBootByte : uint8_t {
    AvdBootSize = 0x01,          // preloader size; also starts the preloader
    AvdBootAck = 0x06,           // size accepted; end of download
    AvdBootReady = 0x02,         // boot mode announce, preloader started
    AvdBootBaudCheck = 0x03,
    AvdBootBaudOk = 0x04,
};

// The boot ROM's line rate. The line is set to it before the boot announce is read, and again
// after COLA when no ATT image follows.
constexpr int kAvdBootBaudRate = 19200;
constexpr int kAvdLoaderBaudRate = 115200;
// SendAvdEnterBootMode runs its loop retries + 1 times, so this allows at most six start commands.
constexpr unsigned char kEnterBootRetries = 5;
constexpr int kBootAnnounceReadBytes = 20;
constexpr int kBootAnnounceTimeoutMs = 4000;
// Each of the 32 reads waits up to a second, so the size acknowledgement may take about half a
// minute to arrive.
constexpr int kPreloaderSizeTries = 32;
constexpr int kPreloaderSizeReadBytes = 20;
constexpr int kPreloaderSizeTimeoutMs = 1000;
constexpr int kPreloaderChunkBytes = 4096;
constexpr int kPreloaderXorTimeoutMs = 2000;
constexpr int kAfterPreloaderMs = 250;
constexpr int kStartReadBytes = 100;
constexpr int kStartTimeoutMs = 1000;
constexpr int kBaudSettleMs = 150;
constexpr int kBaudCheckReadBytes = 100;
constexpr int kBaudCheckTimeoutMs = 1000;
constexpr int kAfterFlashloaderSizeMs = 100;
constexpr int kFlashloaderChunkBytes = 1024;
constexpr int kFlashloaderChunkPauseMs = 100;
constexpr int kFlashloaderXorTimeoutMs = 1000;
constexpr int kAfterSwVersionMs = 10;
constexpr int kCfmReadBytes = 2060;
constexpr int kCfmPollMs = 1;
constexpr int kAfterLastImageMs = 4000;
// Each baud-rate code goes out three times in a row.
constexpr int kRateRepeats = 3;

// The first answer byte that means the unit refused the finish command.
constexpr uint8_t kFinishRefused = 1;
// Payload of the finish command: the AVD target byte, then zero.
constexpr uint8_t kFinishPayload[] = {UpgChannel::TargetAvd, 0x00};

struct AvdRate {
    unsigned int rate;
    uint8_t code;
};
// Maps a line rate to the code byte sent for it. A rate missing from this table makes
// SendAvdChangeBaudrateCmd return false without sending anything.
constexpr AvdRate kAvdRates[] = {
    {9600, 0x05},   {19200, 0x06},  {57600, 0x07},  {115200, 0x08},
    {230400, 0x09}, {460800, 0x0A}, {921600, 0x0B}, {1843200, 0x0C},
};
} // namespace

AvdStage::AvdStage(UpgChannel &line, const UpgImageSet &images)
    : m_line(line), m_images(images), m_com_name(line.port_name())
{
}

// Programs the firmware, then COLA, then ATT when it exists. Each image gets its own progress
// base, and that base depends on whether ATT follows.
bool AvdStage::AvdBurn()
{
    UPG_STEP("avd burn");
    m_avd_request.head = flashloader::kPacketHead;
    m_avd_progress_base = StageProgress::avd_base(CV_PROGRAM_FIRMWARE, false);
    m_line.DebugRawData(true, true);
    if (!AvdProgram(CV_PROGRAM_FIRMWARE))
        return false;
    // With ATT present, COLA's base is computed with the ATT flag set, so the progress range
    // leaves room for a third image.
    if (isAvdAttFirmwareExists()) {
        m_avd_progress_base = StageProgress::avd_base(CV_PROGRAM_COLA, true);
        if (!AvdProgram(CV_PROGRAM_COLA))
            return false;
        m_avd_progress_base = StageProgress::avd_base(CV_PROGRAM_ATT, true);
        if (!AvdProgram(CV_PROGRAM_ATT))
            return false;
    } else {
        m_avd_progress_base = StageProgress::avd_base(CV_PROGRAM_COLA, false);
        if (!AvdProgram(CV_PROGRAM_COLA))
            return false;
        // Only when COLA is the last image: the line drops back to the boot rate, and the 4000 ms
        // wait passes before the finish command.
        avd_set_baudrate(kAvdBootBaudRate);
        m_line.delay_ms(kAfterLastImageMs);
    }
    SendFinishAvdBurnCmd();
    UPG_LOG << "avd burn ok";
    return true;
}

bool AvdStage::AvdProgram(_CV_PROGRAM_TYPE_E type)
{
    UPG_STEP("avd progam, type:") << static_cast<int>(type);
    return avd_program_steps(type);
}

// One image: boot ROM, preloader, loader speed, flash loader, erase,
// program and verify. Only the firmware, the first image, enters boot mode
// through the MCU; after each image the chip is back in its boot ROM.
bool AvdStage::avd_program_steps(_CV_PROGRAM_TYPE_E type)
{
    using P = StageProgress;
    const int base = m_avd_progress_base;
    // Each entry pairs a step with the progress value P::avd(base, ...) it stands for. The first
    // step is true at once for every image except the firmware, whose boot mode is entered through
    // the MCU command.
    return m_line.run_steps({
        {[this, type] { return type != CV_PROGRAM_FIRMWARE || SendAvdEnterBootMode(kEnterBootRetries); }, nullptr,
         P::avd(base, P::AvdBootMode), false},
        {[this] { return CheckIfAvdEnterBootMode() && DownloadAvdPreloader(); }, nullptr,
         P::avd(base, P::AvdPreloaderStarted), false},
        {[this] { return SendAvdPreloaderStartCmd() && AvdChangeBaudrate(kAvdLoaderBaudRate); }, nullptr,
         P::avd(base, P::AvdFlashloader), false},
        {[this] { return DownloadAvdFlashloader(); }, nullptr, P::avd(base, P::AvdChecked), false},
        {[this] { return CheckAvdFlashloader(); }, nullptr, P::avd(base, P::AvdErased), false},
        {[this, type] {
             if (!EraseAvdSectors(type))
                 return false;
             m_line.DebugRawData(false, true);
             return true;
         },
         nullptr, P::avd(base, P::AvdProgramFrom), false},
        {[this, type] {
             // Program and verify share one step; verify runs only after the image has been
             // programmed.
             if (!ProgramAvdFirmware(type) || !VerifyAvd(type))
                 return false;
             UPG_LOG << "Finish avd progam, type:" << static_cast<int>(type);
             return true;
         },
         nullptr, P::avd(base, P::AvdDone), false},
    });
}

// ---- boot mode ----

bool AvdStage::SendAvdEnterBootMode(unsigned char retries)
{
    UPG_STEP("send avd enter boot mode");
    // i runs from 0 up to retries inclusive. A stop request is checked before each attempt.
    for (int i = 0; i <= retries; ++i) {
        if (stop_requested())
            return false;
        if (SendAvdEnterBootModeCmd())
            return true;
    }
    UPG_LOG << "send avd enter boot mode timeout";
    return false;
}

bool AvdStage::SendAvdEnterBootModeCmd()
{
    UPG_STEP("send avd enter boot mode cmd");
    // The start command carries a single target byte that selects the AVD chip.
    char target = static_cast<char>(UpgChannel::TargetAvd);
    if (!m_line.SendHupCmd(static_cast<char>(UpgChannel::CmdUpgStart), &target, 1))
        return false;
    char cmd = 0;
    char answer[UpgChannel::kAnswerBufBytes] = {};
    unsigned short len = 0;
    if (!m_line.RecvHupCmd(&cmd, answer, UpgChannel::kAnswerBufBytes, &len, UpgChannel::kAnswerTimeoutMs))
        return false;
    // An answer with any other command fails this attempt, and the caller's loop tries again.
    if (static_cast<uint8_t>(cmd) != UpgChannel::CmdUpgStart) {
        UPG_LOG << "get wrong cmd:" << upg_hex(static_cast<uint8_t>(cmd)).constData();
        return false;
    }
    return true;
}

bool AvdStage::CheckIfAvdEnterBootMode()
{
    UPG_STEP("check if avd enter boot mode");
    // The boot ROM answers at its own rate, so the line switches before the read, which may wait
    // up to four seconds.
    if (!avd_set_baudrate(kAvdBootBaudRate))
        return false;
    char buf[kBootAnnounceReadBytes];
    unsigned short got = 0;
    if (!m_line.RecvData(buf, kBootAnnounceReadBytes, &got, kBootAnnounceTimeoutMs))
        return false;
    // Only the first received byte is compared with AvdBootReady; the rest of the up to 20 bytes
    // read is ignored.
    if (static_cast<uint8_t>(buf[0]) == AvdBootReady)
        return true;
    UPG_LOG << "check if avd enter boot mode failed";
    return false;
}

// ---- preloader ----

bool AvdStage::DownloadAvdPreloader()
{
    UPG_STEP("download avd preloader");
    // Sends the size, then the image, then the end byte. The 250 ms pause follows, and a stop
    // requested during it fails the step.
    if (!SendAvdPreloaderFileSize() || !SendAvdPreloaderFile() || !SendAvdPreloaderFileEndDNLDCmd())
        return false;
    m_line.delay_ms(kAfterPreloaderMs);
    return !stop_requested();
}

bool AvdStage::SendAvdPreloaderFileSize()
{
    UPG_STEP("send avd preloader file size");
    if (!m_images.avd_preloader.present())
        return false;
    // The size field holds 16 bits; larger files are announced modulo 65536.
    return SendAvdPreloaderFileSizeCmd(static_cast<unsigned short>(m_images.avd_preloader.size()));
}

bool AvdStage::SendAvdPreloaderFileSizeCmd(unsigned short size)
{
    UPG_STEP("send avd preloader file size cmd");
    // AvdBootSize, then the size low byte first: a 5000-byte preloader goes out as AvdBootSize,
    // 0x88, 0x13.
    if (!avd_send_boot_bytes({AvdBootSize, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)}))
        return false;
    // A read that brings nothing, or anything except a lone AvdBootAck, is retried until 32 reads
    // have passed or a stop is requested.
    for (int i = 0; i < kPreloaderSizeTries && !stop_requested(); ++i) {
        if (avd_wait_byte(AvdBootAck, kPreloaderSizeReadBytes, kPreloaderSizeTimeoutMs) == AvdAnswer::Expected)
            return true;
    }
    UPG_LOG << "send avd preloader file size cmd timeout";
    return false;
}

bool AvdStage::SendAvdPreloaderFile()
{
    UPG_STEP("send avd preloader file");
    if (!m_images.avd_preloader.present())
        return false;
    uint8_t value = 0;
    // Sent in 4096-byte chunks with no pause between them; value receives the XOR of every byte
    // sent.
    if (!avd_send_image(m_images.avd_preloader, kPreloaderChunkBytes, 0, "preloader file open failed", "preloader file read failed",
                        &value))
        return false;
    // The preloader answers with the XOR of the bytes it received. A different byte, or more than
    // one byte, counts as a checksum error; silence counts as a timeout.
    return avd_expect_byte(value, kPreloaderChunkBytes, kPreloaderXorTimeoutMs, "send avd preloader file crc err",
                           "recv avd preloader file crc timeout");
}

bool AvdStage::SendAvdPreloaderFileEndDNLDCmd()
{
    UPG_STEP("send avd preloader end download cmd");
    // The same byte value as the size acknowledgement ends the download from this side.
    return avd_send_boot_bytes({AvdBootAck});
}

bool AvdStage::SendAvdPreloaderStartCmd()
{
    UPG_STEP("send avd preloader start cmd");
    // Sent alone here, without size bytes. The step passes only if a lone AvdBootReady arrives
    // within a second.
    if (!avd_send_boot_bytes({AvdBootSize}))
        return false;
    return avd_expect_byte(AvdBootReady, kStartReadBytes, kStartTimeoutMs, "send avd preloader start cmd fail");
}

// ---- baud rate ----

bool AvdStage::AvdChangeBaudrate(unsigned int rate)
{
    UPG_STEP("avd change baudrate");
    if (!SendAvdChangeBaudrateCmd(rate))
        return false;
    // The rate codes go out at the old rate. After 150 ms the line follows the chip to the new
    // rate.
    m_line.delay_ms(kBaudSettleMs);
    return !stop_requested() && CheckIfAvdBaudrateChanged(rate);
}

bool AvdStage::SendAvdChangeBaudrateCmd(unsigned int rate)
{
    UPG_STEP("send avd change baudrate cmd");
    // Linear search. For 115200 its code is sent kRateRepeats times, still at the current line
    // rate.
    for (const AvdRate &r : kAvdRates) {
        if (r.rate == rate) {
            char codes[kRateRepeats];
            for (char &c : codes)
                c = static_cast<char>(r.code);
            return m_line.SendData(codes, kRateRepeats);
        }
    }
    return false;
}

bool AvdStage::CheckIfAvdBaudrateChanged(unsigned int rate)
{
    UPG_STEP("check if avd baudrate changed");
    // The line switches to the new rate first, then sends AvdBootBaudCheck; only a lone
    // AvdBootBaudOk within a second counts as success.
    if (!avd_set_baudrate(static_cast<int>(rate)) || !avd_send_boot_bytes({AvdBootBaudCheck}))
        return false;
    return avd_expect_byte(AvdBootBaudOk, kBaudCheckReadBytes, kBaudCheckTimeoutMs,
                           "check if avd baudrate changed fail");
}

// ---- flash loader ----

bool AvdStage::DownloadAvdFlashloader()
{
    UPG_STEP("download avd flashloader");
    if (!SendAvdFlashloaderFileSize())
        return false;
    // A 100 ms pause separates the size from the image, and a stop request during it fails the
    // step.
    m_line.delay_ms(kAfterFlashloaderSizeMs);
    return !stop_requested() && SendAvdFlashloaderFile();
}

bool AvdStage::SendAvdFlashloaderFileSize()
{
    UPG_STEP("send avd flashloader file size");
    if (!m_images.avd_flashloader.present())
        return false;
    // Truncated to 16 bits, as the preloader size is.
    return SendAvdFlashloaderFileSizeCmd(static_cast<unsigned short>(m_images.avd_flashloader.size()));
}

bool AvdStage::SendAvdFlashloaderFileSizeCmd(unsigned short size)
{
    UPG_STEP("send avd flashloader file size cmd");
    // Unlike the preloader size, this has no leading command byte and goes high byte first: 5000
    // bytes goes out as 0x13, 0x88.
    return avd_send_boot_bytes({static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
}

bool AvdStage::SendAvdFlashloaderFile()
{
    UPG_STEP("send avd flashloader file");
    if (!m_images.avd_flashloader.present())
        return false;
    uint8_t value = 0;
    // 1024-byte chunks with a 100 ms pause after each, so a 20 KiB loader spends about two seconds
    // in pauses alone; a stop request is checked after every pause.
    if (!avd_send_image(m_images.avd_flashloader, kFlashloaderChunkBytes, kFlashloaderChunkPauseMs, "flashloader file open failed",
                        "flashloader file read failed", &value))
        return false;
    return avd_expect_byte(value, kFlashloaderChunkBytes, kFlashloaderXorTimeoutMs,
                           "send avd flashloader file crc err");
}

bool AvdStage::CheckAvdFlashloader()
{
    UPG_STEP("check avd flashloader");
    if (!SendAvdReadSWVersionCmd())
        return false;
    m_line.delay_ms(kAfterSwVersionMs);
    // Version read, config write and proprietary-data read run in that order, each as one
    // request/confirm round on m_avd_request; the first failure ends the check.
    return !stop_requested() && WriteAvdFlashloaderConfig() && ReadAvdFlashloaderProprietaryData();
}

bool AvdStage::SendAvdReadSWVersionCmd()
{
    UPG_STEP("send avd read sw version cmd");
    flashloader::fillReadSwVersion(&m_avd_request);
    // 1000 polls of kCfmPollMs give the version confirm about one second; the two requests that
    // follow allow 3000, about three seconds.
    return avd_request(flashloader::ReadSwVersionCfm, 1000, m_avd_confirm);
}

bool AvdStage::WriteAvdFlashloaderConfig()
{
    UPG_STEP("write avd flashloader config cmd");
    flashloader::fillWriteConfig(&m_avd_request);
    return avd_request(flashloader::WriteConfigCfm, 3000, m_avd_confirm);
}

bool AvdStage::ReadAvdFlashloaderProprietaryData()
{
    UPG_STEP("read avd flashloader proprietary data");
    flashloader::fillReadProprietaryData(&m_avd_request);
    return avd_request(flashloader::ReadProprietaryDataCfm, 3000, m_avd_confirm);
}

// ---- packet layer ----

bool AvdStage::SendAvdFlashloaderPacket(_cv_avd_send_packet_t *p)
{
    QString error;
    // pack signals failure with an empty result and puts the reason in error, which is logged.
    QByteArray wire = flashloader::pack(p, &error);
    if (wire.isEmpty()) {
        UPG_LOG << error.toLatin1().constData();
        return false;
    }
    if (!m_line.SendData(wire.data(), wire.size())) {
        UPG_LOG << "send avd flashloader packet err";
        return false;
    }
    return true;
}

bool AvdStage::UnpackAvdFlashloaderMsg(char *buf, unsigned int len, _cv_avd_recv_packet_t *p)
{
    return flashloader::unpack(buf, len, p);
}

bool AvdStage::WaitAvdFlashloaderCfm(unsigned char primitive, unsigned int polls, _cv_avd_recv_packet_t &p)
{
    // The collector is kept across reads: each chunk is appended to it, and an Incomplete result
    // reads on, so a confirm may arrive in pieces.
    flashloader::ConfirmCollector collector(primitive);
    auto chunk = std::make_unique<char[]>(kCfmReadBytes);
    // Each poll lasts about a millisecond, so the count is a time-out in
    // milliseconds; a deadline keeps it so however long one pass takes.
    const QDeadlineTimer deadline(static_cast<qint64>(polls) * kCfmPollMs);
    while (!deadline.hasExpired() && !stop_requested()) {
        unsigned short got = 0;
        // Sleeps on the port until bytes come or the deadline passes.
        const int wait_ms = static_cast<int>(qMax<qint64>(0, deadline.remainingTime()));
        // A failed read while the port is still open counts as no data yet, and the loop reads
        // again until the deadline.
        if (!m_line.RecvData(chunk.get(), kCfmReadBytes, &got, wait_ms)) {
            // A failed port (unplugged unit) does not recover within the wait.
            if (!m_line.port_open()) {
                UPG_LOG << "wait avd flashloader cfm read err";
                return false;
            }
            continue;
        }
        // A confirm with the wrong primitive ends the wait at once; it does not wait on for the
        // right one.
        switch (collector.append(chunk.get(), got, &p)) {
        case flashloader::ConfirmCollector::Matched:
            return true;
        case flashloader::ConfirmCollector::WrongPrimitive:
            UPG_LOG << "wrong primitive";
            return false;
        case flashloader::ConfirmCollector::Incomplete:
            break;
        }
    }
    // Reached when the deadline passes or a stop is requested; both are logged as a timeout.
    UPG_LOG << "wait avd flashloader cfm timeout";
    return false;
}

// ---- finish ----

bool AvdStage::SendFinishAvdBurnCmd()
{
    UPG_STEP("finish avd burn");
    // The two payload bytes of the end command.
    QByteArray payload(reinterpret_cast<const char *>(kFinishPayload), sizeof(kFinishPayload));
    if (!m_line.SendHupCmd(static_cast<char>(UpgChannel::CmdUpgEnd), payload.data(), payload.size()))
        return false;
    char cmd = 0;
    char answer[UpgChannel::kAnswerBufBytes] = {};
    unsigned short len = 0;
    if (!m_line.RecvHupCmd(&cmd, answer, UpgChannel::kAnswerBufBytes, &len, UpgChannel::kAnswerTimeoutMs))
        return false;
    // An answer with any other command is a failure, whatever its payload.
    if (static_cast<uint8_t>(cmd) != UpgChannel::CmdUpgEnd) {
        UPG_LOG << "get wrong cmd:" << upg_hex(static_cast<uint8_t>(cmd)).constData();
        return false;
    }
    // Only kFinishRefused in the first answer byte counts as a refusal; any other value is taken
    // as accepted.
    if (static_cast<uint8_t>(answer[0]) == kFinishRefused) {
        UPG_LOG << "finish avd burn err";
        return false;
    }
    return true;
}

// ---- helpers ----

bool AvdStage::avd_set_baudrate(int rate)
{
    if (m_line.set_baudrate(rate))
        return true;
    // The rate goes into the log line, so the log shows which switch failed.
    UPG_LOG << "set baudrate failed:" << rate;
    return false;
}

bool AvdStage::avd_send_boot_bytes(std::initializer_list<uint8_t> bytes)
{
    // The bytes are gathered into one buffer so that they go out in a single SendData call.
    QByteArray out;
    for (uint8_t b : bytes)
        out.append(static_cast<char>(b));
    return m_line.SendData(out.data(), out.size());
}

AvdStage::AvdAnswer AvdStage::avd_wait_byte(uint8_t expected, int max_bytes, int timeout_ms)
{
    // The buffer size caps how many bytes one read can take.
    QByteArray buf(max_bytes, '\0');
    unsigned short got = 0;
    if (!m_line.RecvData(buf.data(), max_bytes, &got, timeout_ms))
        return AvdAnswer::Nothing;
    // Only a single byte equal to expected counts. A longer answer is Other even when it starts
    // with expected, and an empty one is Other too.
    return (got == 1 && static_cast<uint8_t>(buf[0]) == expected) ? AvdAnswer::Expected : AvdAnswer::Other;
}

bool AvdStage::avd_expect_byte(uint8_t expected, int max_bytes, int timeout_ms, const char *other_log,
                                 const char *timeout_log)
{
    switch (avd_wait_byte(expected, max_bytes, timeout_ms)) {
    case AvdAnswer::Expected:
        return true;
    case AvdAnswer::Other:
        UPG_LOG << other_log;
        return false;
    case AvdAnswer::Nothing:
        break;
    }
    // A null timeout_log leaves a timeout unlogged; the call still fails.
    if (timeout_log)
        UPG_LOG << timeout_log;
    return false;
}

bool AvdStage::avd_send_image(const UpgImage &image, int chunk_bytes, int pause_ms, const char *open_err,
                                const char *read_err, uint8_t *xor_value)
{
    // The copy the pre-flight check read, not the file as it is now.
    QBuffer file;
    file.setData(image.bytes());
    // An absent image fails with open_err before anything is sent.
    if (!image.present() || !file.open(QIODevice::ReadOnly)) {
        UPG_LOG << open_err;
        return false;
    }
    QByteArray chunk(chunk_bytes, '\0');
    uint8_t value = 0;
    for (;;) {
        // Reads until the buffer is used up. The last chunk may be shorter than chunk_bytes, and
        // only its n bytes enter the checksum and go onto the line.
        const qint64 n = file.read(chunk.data(), chunk_bytes);
        if (n < 0) {
            UPG_LOG << read_err;
            return false;
        }
        if (n == 0)
            break;
        // The checksum is updated before each send, so when every send succeeds it covers exactly
        // the bytes that went out.
        value = checksum::xor8(value, reinterpret_cast<const uint8_t *>(chunk.constData()), static_cast<size_t>(n));
        if (!m_line.SendData(chunk.data(), static_cast<int>(n)))
            return false;
        // A pause of 0, as for the preloader, skips both the delay and the stop check between
        // chunks.
        if (pause_ms > 0) {
            m_line.delay_ms(pause_ms);
            if (stop_requested())
                return false;
        }
    }
    *xor_value = value;
    return true;
}

bool AvdStage::avd_request(uint8_t confirm, unsigned int polls, _cv_avd_recv_packet_t &cfm)
{
    // Sends whatever m_avd_request holds at the moment, so the matching flashloader fill call must
    // come first; cfm receives the matched confirm.
    return SendAvdFlashloaderPacket(&m_avd_request) && WaitAvdFlashloaderCfm(confirm, polls, cfm);
}
