/*
 * Sends the package's DSP images to the unit over the command channel. DspBurn runs four steps in
 * order, each moving the stage's progress bar: the start command (retried), the size announcement
 * built by PrepareDspFileSizeInfo, the images cut into numbered packets, and the end command.
 * PrepareDspFileSizeInfo also sets m_dsp_packet_total, which the packet loop divides by for its
 * progress fraction, so the size step must come before the file step. m_fail.packet holds the
 * packet in flight, so a failure text can name it.
 */
#include "upgrade/upgradedev.h"

#include <QBuffer>
#include <cstring>

#include "upgrade/upglog.h"

namespace {
constexpr int kSizePayloadBytes = 136;
constexpr int kSizeBufBytes = 300;
constexpr char kImageTag[] = "pp.bin";   // 6 characters and the NUL
constexpr int kImageTagBytes = 7;
constexpr int kTotalOffset = 8;          // big-endian announced total
constexpr int kCountOffset = 12;         // little-endian image count
constexpr int kTableOffset = 16;         // entries: size, load address (little-endian)
constexpr int kEntryBytes = 8;
constexpr uint8_t kFillerByte = 0xFF;
constexpr unsigned int kSizeMask = 0xFFFFFC00u;
constexpr unsigned int kSizePad = 0x400u;
constexpr unsigned char kStartRetries = 5;
constexpr uint8_t kRadioStageFollows = 1;

// Least significant byte first: 0x12345678 is written as 78 56 34 12.
void put_le32(char *dst, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        dst[i] = static_cast<char>(v >> (8 * i));
}

// Most significant byte first: 0x12345678 is written as 12 34 56 78.
void put_be32(char *dst, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        dst[i] = static_cast<char>(v >> (8 * (3 - i)));
}
} // namespace

// Takes the text before the first ".dat" (or the whole path), keeps what follows its last "0x" and
// reads that as hex, e.g. "/pkg/dsp_0x8000.dat" gives 0x8000. Without "0x" the whole prefix is
// parsed. Any parse failure, including values above 0x7FFFFFFF that do not fit toInt, gives 0.
uint32_t UpgradeDev::DspLoadAddress(const QString &path)
{
    const QString beforeDat = path.left(path.indexOf(".dat") < 0 ? path.size() : path.indexOf(".dat"));
    const int hexAt = beforeDat.lastIndexOf("0x");
    const QString digits = hexAt < 0 ? beforeDat : beforeDat.mid(hexAt + 2);
    bool ok = false;
    const int value = digits.toInt(&ok, 16);
    return ok ? static_cast<uint32_t>(value) : 0u;
}

bool UpgradeDev::DspBurn()
{
    UPG_STEP("dsp burn");
    using P = StageProgress;
    const StageProgress bar = stage_progress();
    return run_steps({
        {[this] { return SendDspUpgStart(kStartRetries); }, nullptr, bar.dsp(P::DspStarted), false},
        {[this] { return SendDspUpgFileSize(); }, nullptr, bar.dsp(P::DspSizeSent), false},
        {[this] { return SendDspUpgFile(); }, nullptr, bar.dsp(P::DspImageSent), false},
        {[this] {
             if (!with_resend([this] { return SendDspUpgEndCmd(); }))
                 return false;
             UPG_LOG << "dsp burn ok";
             return true;
         },
         nullptr, bar.dsp_done(), false},
    });
}

bool UpgradeDev::SendDspUpgStart(unsigned char retries)
{
    UPG_STEP("send dsp upg start");
    // Makes retries + 1 attempts (six with kStartRetries) and stops early on a stop request; a
    // stop before the first attempt also ends in the timeout log and false.
    for (int attempt = 0; attempt <= retries && !stop_requested(); ++attempt) {
        if (SendDspUpgStartCmd())
            return true;
    }
    UPG_LOG << "send dsp upg start timeout";
    return false;
}

bool UpgradeDev::SendDspUpgStartCmd()
{
    UPG_STEP("send dsp upg start cmd");
    // The second byte tells the unit whether a radio stage follows: 1 when m_stage_flags has
    // StageRadio, otherwise 0.
    const char payload[] = {static_cast<char>(TargetDsp),
                            static_cast<char>((m_stage_flags & StageRadio) ? kRadioStageFollows : 0)};
    return exchange(CmdUpgStart, payload, sizeof(payload), false) == Exchange::Ok;
}

// Layout of the 136 bytes: byte 0 is the target, bytes 1-7 the NUL-terminated tag, 8-11 the
// big-endian total, 12-15 the little-endian image count, and from 16 one 8-byte entry per image.
// 15 entries end exactly at 16 + 15 * 8 = 136.
bool UpgradeDev::PrepareDspFileSizeInfo(char *buf, int buf_len, int *len)
{
    UPG_STEP("prepare dsp file size info");
    if (!buf || !len || buf_len < kSizePayloadBytes) {
        UPG_LOG << "not enough size";
        return false;
    }
    // Outside a run (no pre-flight check read them) the images are read now.
    if (!m_images.loaded && !load_dsp_images())
        return false;
    const QVector<UpgImage> &images = m_images.dsp;
    if (images.isEmpty()) {
        UPG_LOG << "dsp file not exists";
        return false;
    }
    if (images.size() > kMaxDspImages) {
        // The table has 15 entries; a package with more cannot be announced.
        UPG_LOG << "too many dsp files:" << images.size();
        return false;
    }
    std::memset(buf, 0, kSizePayloadBytes);
    uint32_t total = 0;
    int count = 0;
    for (const UpgImage &image : images) {
        const uint32_t size = static_cast<uint32_t>(image.size());
        const uint32_t addr = DspLoadAddress(image.path);
        char *entry = buf + kTableOffset + count * kEntryBytes;
        put_le32(entry, size);
        put_le32(entry + 4, addr);
        ++count;
        // Each image adds its size rounded down to 1024, plus 1024: 5000 adds 4096 + 1024 = 5120,
        // and an exact 4096 also adds 5120.
        total += (size & kSizeMask) + kSizePad;
        UPG_LOG << "dsp size addr:" << size << " " << upg_hex8(addr).constData() << " Total size:" << total;
    }
    buf[0] = static_cast<char>(TargetDsp);
    std::memcpy(buf + 1, kImageTag, kImageTagBytes);
    put_be32(buf + kTotalOffset, total);
    put_le32(buf + kCountOffset, static_cast<uint32_t>(count));
    *len = kSizePayloadBytes;
    // Integer quotient; a total below one packet gives 0, which the packet loop treats as fraction
    // 1.
    m_dsp_packet_total = total / kPacketDataBytes;
    return true;
}

bool UpgradeDev::SendDspUpgFileSize()
{
    UPG_STEP("send dsp upg file size");
    char payload[kSizeBufBytes] = {};
    int len = 0;
    if (!PrepareDspFileSizeInfo(payload, kSizeBufBytes, &len))
        return false;
    // The payload is built once, and the same bytes are resent on each retry.
    return with_resend([this, &payload] { return SendDspUpgFileSizeCmd(payload, kSizePayloadBytes); });
}

bool UpgradeDev::SendDspUpgFileSizeCmd(char *payload, int len)
{
    UPG_STEP("send dsp upg file size cmd");
    return exchange(CmdUpgFileSize, payload, len, false) == Exchange::Ok;
}

bool UpgradeDev::SendDspUpgFile()
{
    UPG_STEP("send dsp upg file");
    const QVector<UpgImage> &images = m_images.dsp;
    if (images.isEmpty()) {
        UPG_LOG << "dsp file not exists";
        return false;
    }
    // counter starts at 1 and continues across all images, so packet numbers do not restart per
    // image. Only its low 8 bits go on the wire, so packet 256 is sent as 0.
    int counter = 1;
    for (const UpgImage &image : images) {
        if (!SendDspSingleUpgFile(image, counter))
            return false;
    }
    // Cleared after the last packet so that a later failure is not reported against a packet.
    m_fail.packet = 0;
    return true;
}

bool UpgradeDev::SendDspSingleUpgFile(const UpgImage &image, int &counter)
{
    UPG_STEP("send dsp single upg file");
    // The copy the pre-flight check read, not the file as it is now.
    QBuffer file;
    file.setData(image.bytes());
    if (!image.present() || !file.open(QIODevice::ReadOnly)) {
        UPG_LOG << "open file failed:" << image.path;
        return false;
    }
    const uint32_t size = static_cast<uint32_t>(file.size());
    uint32_t remaining = size;
    char packet[kPacketBytes];
    while (remaining != 0) {
        const int chunk = static_cast<int>(qMin<uint32_t>(remaining, kPacketDataBytes));
        // The 0xFF fill pads a short last chunk, so every packet goes out at the full
        // kPacketBytes.
        std::memset(packet, kFillerByte, sizeof(packet));
        packet[0] = static_cast<char>(TargetDsp);
        packet[1] = static_cast<char>(counter & 0xFF);
        if (!read_chunk(file, packet + 2, chunk)) {
            UPG_LOG << "dsp file read timeout";
            return false;
        }
        remaining -= static_cast<uint32_t>(chunk);
        m_fail.packet = counter;
        if (!with_resend([this, &packet] { return SendDspUpgFilePackCmd(packet, kPacketBytes); }))
            return false;
        counter += 1;
        // counter has already moved past the packet just sent, hence counter - 1 packets done.
        const double fraction = m_dsp_packet_total
            ? static_cast<double>(counter - 1) / m_dsp_packet_total : 1.0;
        progress(stage_progress().dsp_image(fraction));
    }
    return true;
}

bool UpgradeDev::SendDspUpgFilePackCmd(char *packet, int len)
{
    const Exchange r = exchange(CmdUpgFilePack, packet, len, true);
    // Only a refusal is logged here; the other non-Ok outcomes just return false.
    if (r == Exchange::Refused)
        UPG_LOG << "send dsp upg file pack cmd err";
    return r == Exchange::Ok;
}

bool UpgradeDev::SendDspUpgEndCmd()
{
    UPG_STEP("send dsp upg end cmd");
    const char payload[] = {static_cast<char>(TargetDsp), 0x00};
    const Exchange r = exchange(CmdUpgEnd, payload, sizeof(payload), true);
    if (r == Exchange::Refused)
        UPG_LOG << "send dsp upg end cmd err";
    return r == Exchange::Ok;
}
