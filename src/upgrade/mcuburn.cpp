/*
 * Sends the MCU image to the unit through the command exchange. McuBurn runs six steps in order:
 * the start command, a fixed pause, the start command again, the announced image size, the image
 * in numbered packets, and the end command. Each command is retried through with_resend, and each
 * step advances the stage progress bar. The image is the copy held in m_images.mcu, read through a
 * QBuffer into packets that carry the target, an 8-bit counter and the data, padded with 0xFF.
 */
#include "upgrade/upgradedev.h"

#include <QBuffer>
#include <cstring>

#include "upgrade/upglog.h"

namespace {
constexpr int kStartPauseMs = 4000;
constexpr int kSizePayloadBytes = 12;
constexpr char kImageTag[] = "pp.bin";   // 6 characters and the NUL
constexpr int kImageTagBytes = 7;
constexpr uint8_t kFillerByte = 0xFF;
constexpr int kMaxChunkReads = 12;
constexpr unsigned int kSizeMask = 0xFFFFFC00u;
constexpr unsigned int kSizePad = 0x400u;
} // namespace

// Announced size: the size with its low 10 bits cleared, plus one packet.
static unsigned int announced_size(unsigned int size)
{
    // Rounds down to a multiple of 1024, then adds 1024: 5000 (0x1388) becomes 4096 + 1024 = 5120.
    // An exact 4096 also becomes 5120, and 0 becomes 1024.
    return (size & kSizeMask) + kSizePad;
}

bool UpgradeDev::read_chunk(QIODevice &file, char *dst, int len)
{
    int got = 0;
    // Every read counts toward the limit of 12, even one that returns 0 or -1, so a stalled source
    // fails instead of looping forever. A partial read continues where the previous one stopped.
    for (int reads = 0; got < len; ++reads) {
        if (reads >= kMaxChunkReads)
            return false;
        const qint64 n = file.read(dst + got, len - got);
        if (n > 0)
            got += static_cast<int>(n);
    }
    return true;
}

bool UpgradeDev::McuBurn()
{
    UPG_STEP("mcu burn");
    using P = StageProgress;
    const StageProgress bar = stage_progress();
    // Both start steps use this lambda, so they retry in the same way.
    const auto start = [this] { return with_resend([this] { return SendMcuUpgStartCmd(); }); };
    // The unit restarts into its loader after the first start command and
    // is asked again once it had the time.
    return run_steps({
        {start, nullptr, bar.mcu(P::McuStarted), false},
        {[this] { delay_ms(kStartPauseMs); return true; }, nullptr, bar.mcu(P::McuRestarted), false},
        {start, nullptr, bar.mcu(P::McuSizeSent), false},
        {[this] { return SendMcuUpgFileSize(); }, nullptr, bar.mcu(P::McuImageFrom), false},
        {[this] { return SendMcuUpgFile(); }, nullptr, bar.mcu(P::McuImageSent), false},
        {[this] {
             if (!with_resend([this] { return SendMcuUpgEndCmd(); }))
                 return false;
             UPG_LOG << "mcu burn ok";
             return true;
         },
         nullptr, bar.mcu(P::McuDone), false},
    });
}

bool UpgradeDev::SendMcuUpgStartCmd()
{
    UPG_STEP("send mcu upg start cmd");
    const char payload[] = {static_cast<char>(TargetMcu)};
    return exchange(CmdUpgStart, payload, sizeof(payload), false) == Exchange::Ok;
}

bool UpgradeDev::SendMcuUpgFileSize()
{
    UPG_STEP("send mcu upg file size");
    if (!m_images.mcu.present()) {
        UPG_LOG << "empty mcu file name";
        return false;
    }
    const unsigned int size = static_cast<unsigned int>(m_images.mcu.size());
    const unsigned int announced = announced_size(size);
    return with_resend([this, announced] { return SendMcuUpgFileSizeCmd(announced); });
}

bool UpgradeDev::SendMcuUpgFileSizeCmd(unsigned int size)
{
    UPG_STEP("send mcu upg file size cmd");
    char payload[kSizePayloadBytes] = {};
    payload[0] = static_cast<char>(TargetMcu);
    // Payload layout: byte 0 is the target, bytes 1 to 7 are the tag with its NUL, and bytes 8 to
    // 11 hold the announced size, most significant byte first.
    std::memcpy(payload + 1, kImageTag, kImageTagBytes);
    payload[8] = static_cast<char>(size >> 24);
    payload[9] = static_cast<char>(size >> 16);
    payload[10] = static_cast<char>(size >> 8);
    payload[11] = static_cast<char>(size);
    return exchange(CmdUpgFileSize, payload, kSizePayloadBytes, false) == Exchange::Ok;
}

bool UpgradeDev::SendMcuUpgFile()
{
    UPG_STEP("send mcu upg file");
    if (!m_images.mcu.present()) {
        UPG_LOG << "empty mcu file name";
        return false;
    }
    // The copy the pre-flight check read, not the file as it is now.
    QBuffer file;
    file.setData(m_images.mcu.bytes());
    file.open(QIODevice::ReadOnly);
    const unsigned int size = static_cast<unsigned int>(file.size());
    // An empty image sends no packet and counts as sent.
    if (size == 0)
        return true;
    unsigned int remaining = size;
    uint8_t counter = 1;
    int index = 0;   // the packet's number for a failure text; does not wrap
    char packet[kPacketBytes];
    while (remaining != 0) {
        const int chunk = static_cast<int>(qMin<unsigned int>(remaining, kPacketDataBytes));
        // Filling with 0xFF first pads the last, shorter packet; every packet goes out at the full
        // kPacketBytes length.
        std::memset(packet, kFillerByte, sizeof(packet));
        packet[0] = static_cast<char>(TargetMcu);
        // Byte 1 carries the counter, which starts at 1; the data begins at byte 2.
        packet[1] = static_cast<char>(counter);
        if (!read_chunk(file, packet + 2, chunk)) {
            UPG_LOG << "mcu file read timeout";
            return false;
        }
        remaining -= static_cast<unsigned int>(chunk);
        // Set before the send, so a failure is reported with this packet's number, counted from 1;
        // it is cleared to 0 once every packet is sent.
        m_fail.packet = ++index;
        if (!with_resend([this, &packet] { return SendMcuUpgFilePackCmd(packet, kPacketBytes); }))
            return false;
        ++counter;   // 8 bits: wraps after 255
        // The fraction of bytes read so far: with half the image sent, this is 0.5.
        const double sent = 1.0 - static_cast<double>(remaining) / size;
        progress(stage_progress().mcu_image(sent));
    }
    m_fail.packet = 0;
    return true;
}

bool UpgradeDev::SendMcuUpgFilePackCmd(char *packet, int len)
{
    const Exchange r = exchange(CmdUpgFilePack, packet, len, true);
    // Only a refusal is logged here; any other result that is not Ok returns false without a log
    // line.
    if (r == Exchange::Refused)
        UPG_LOG << "send mcu upg file pack cmd err";
    return r == Exchange::Ok;
}

bool UpgradeDev::SendMcuUpgEndCmd()
{
    UPG_STEP("send mcu upg end cmd");
    const char payload[] = {static_cast<char>(TargetMcu), 0x00};
    const Exchange r = exchange(CmdUpgEnd, payload, sizeof(payload), true);
    if (r == Exchange::Refused)
        UPG_LOG << "send mcu upg end cmd err";
    return r == Exchange::Ok;
}
