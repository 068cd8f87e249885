/*
 * Turns parsed hex records into flash-loader write requests for the AVD images, and offers a dry
 * run that checks an image before any chip is touched. AvdRequestBuilder packs data records into
 * one open request in address order and pads gaps with 0xFF. It sends the request through an
 * exchange callback when it is full or at end of file. Each confirmed send updates a running
 * CRC-32 and the recorded region. reset must run before each parse, and crcRegion means something
 * only after end of file. ImageCheck runs the same builder with an exchange that confirms every
 * write, so the check meets the same record, size and region rules as real programming.
 */
#include "upgrade/avdrequest.h"

#include "transport/checksum.h"
#include "upgrade/hexparse.h"

#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <cstring>
#include <memory>

namespace {
constexpr uint8_t kErasedByte = 0xFF;
constexpr int kAddressOffset = 1;        // payload offsets of the write request
constexpr int kWordCountOffset = 5;
// Payload[0] holds the command, bytes 1 to 4 the address and 5 to 6 the word count, so data starts
// at 7.
constexpr int kDataOffset = 7;
} // namespace

namespace avd {

bool eraseRequests(_CV_PROGRAM_TYPE_E type, qint64 imageFileSize, QVector<EraseRequest> *out)
{
    if (!out)
        return false;
    out->clear();
    if (type == CV_PROGRAM_FIRMWARE) {
        out->append({kFirmwareStartAddr, flashloader::kEraseCountFirmware});
        return true;
    }
    if (imageFileSize < 0)
        return false;
    // The count rounds up. For example, two erase units plus one byte needs 3 requests, and a size
    // of 0 gives no requests yet still succeeds.
    const qint64 n = (imageFileSize + kEraseUnitBytes - 1) / kEraseUnitBytes;
    // Too large an image is refused whole, with out left empty and no request built.
    if (n > kMaxEraseRequests)
        return false;
    uint32_t address = type == CV_PROGRAM_COLA ? kColaStartAddr : kAttStartAddr;
    for (qint64 i = 0; i < n; ++i) {
        out->append({address, flashloader::kEraseCountSectors});
        address += kEraseAddrStep;       // wraps within the top byte, as the chip expects
    }
    return true;
}

namespace {
// The image's records fed to a builder whose exchange confirms everything.
class ImageCheck : public HexParse
{
public:
    // The check holds the device but does not own it; the caller's QFile or QBuffer must outlive
    // the parse.
    explicit ImageCheck(QIODevice *file) : m_file(file) {}
    bool FileOpen() override { return m_file->open(QIODevice::ReadOnly); }
    int FileRead(unsigned char *buf, int size) override
    {
        return static_cast<int>(m_file->read(reinterpret_cast<char *>(buf), size));
    }
    void FileClose() override { m_file->close(); }
    bool HexParseCallBack(int type, unsigned char *data, int len, unsigned int addr) override
    {
        if (type == CbParseFailed)
            return false; // the check reports it; the builder need not
        return builder.HexParseCallBack(type, data, len, addr);
    }

    AvdRequestBuilder builder;

private:
    QIODevice *m_file;
};

bool check_device(QIODevice *file, _CV_PROGRAM_TYPE_E type, const QString &portName, QString *why)
{
    const auto refuse = [why](const char *text) {
        if (why)
            *why = QString::fromLatin1(text);
        return false;
    };
    // The builder carries two packet buffers: keep them off the stack.
    auto check = std::make_unique<ImageCheck>(file);
    check->builder.setPortName(portName);
    check->builder.setQuiet(true);
    // The forged confirm is a WriteCfm with an OK status and a length just reaching the status
    // index. Every send succeeds, so the builder's addresses, CRC and region advance exactly as in
    // a real run.
    check->builder.setExchange([](_cv_avd_send_packet_t &, _cv_avd_recv_packet_t &cfm) {
        std::memset(&cfm, 0, sizeof(cfm));
        cfm.head = flashloader::kPacketHead;
        cfm.len = flashloader::kWriteCfmStatusIndex + 1;
        cfm.payload[0] = flashloader::WriteCfm;
        cfm.payload[flashloader::kWriteCfmStatusIndex] = flashloader::kCfmStatusOk;
        return true;
    });
    check->builder.reset(type);
    // This fails on an out-of-order or overlapping record, an oversized record, an image with no
    // data or an empty region, which are the same checks real programming applies.
    if (!check->DoParse())
        return refuse("image cannot be programmed");
    // tailIsOdd reports the m_oddTail flag that onEndOfFile set for the last request.
    if (check->builder.tailIsOdd())
        return refuse("image data ends on an odd byte and could never verify");
    return true;
}
} // namespace

bool checkImage(const QString &path, _CV_PROGRAM_TYPE_E type, const QString &portName, QString *why)
{
    // The file is passed unopened; ImageCheck::FileOpen opens it read-only and FileClose closes
    // it.
    QFile file(path);
    return check_device(&file, type, portName, why);
}

bool checkImageBytes(const QByteArray &image, _CV_PROGRAM_TYPE_E type, const QString &portName, QString *why)
{
    QBuffer buffer;
    buffer.setData(image);
    return check_device(&buffer, type, portName, why);
}

} // namespace avd

// This must run before each parse. recordRegionEnd only writes an end that is still 0, so a
// leftover end from an earlier run would be kept.
void AvdRequestBuilder::reset(_CV_PROGRAM_TYPE_E type)
{
    program_type = type;
    m_request.head = flashloader::kPacketHead;
    m_request.len = 0;
    m_request.payload[0] = flashloader::WriteReq;
    m_fill = 0;
    image_crc = checksum::kCrc32Init;
    packet_addr = prev_packet_addr = 0;
    firmware_size = firmware_start_addr = firmware_end_addr = 0;
    cola_start_addr = cola_end_addr = cola_size = 0;
    att_start_addr = att_end_addr = att_size = 0;
    m_sentEnd = 0;
    m_anySent = false;
    m_startRecorded = false;
    m_lastSentAddr = 0;
    m_lastSentWords = 0;
    m_oddTail = false;
}

bool AvdRequestBuilder::HexParseCallBack(int type, const unsigned char *data, int len, unsigned int addr)
{
    switch (type) {
    // Type 0 is a data record and 1 is end of file. Any other type, including a parse failure, is
    // logged and stops the parse.
    case 0:
        return onData(data, len, addr);
    case 1:
        return onEndOfFile();
    default:
        qDebug() << "[" << m_portName << "]" << "Err";
        return false;
    }
}

// The request opens with the full word count, which onEndOfFile rewrites for a short last request.
// m_fill starts at the header size, so data follows the address and count.
void AvdRequestBuilder::openRequest(uint32_t addr)
{
    packet_addr = addr;
    flashloader::putU32(m_request.payload + kAddressOffset, addr);
    flashloader::putU16(m_request.payload + kWordCountOffset, avd::kFullWriteWords);
    m_fill = avd::kWriteHeaderFill;
}

bool AvdRequestBuilder::onData(const unsigned char *data, int len, uint32_t addr)
{
    if (len < 0 || (len > 0 && !data))
        return false;
    // Requests are filled in address order; a record below what is already
    // queued or sent would be written out of place.
    const uint32_t floor = m_fill ? dataEnd() : (m_anySent ? m_sentEnd : 0);
    if (addr < floor) {
        qDebug() << "[" << m_portName << "]"
                 << QStringLiteral("hex record at 0x%1 overlaps or precedes 0x%2")
                        .arg(addr, 0, 16).arg(floor, 0, 16).toLatin1().constData();
        return false;
    }
    if (m_fill == 0) {
        openRequest(addr);
    } else {
        // Erased flash reads 0xFF: close the gap behind the queued data.
        const uint32_t room = static_cast<uint32_t>(avd::kWriteFullFill - m_fill);
        // The gap is capped at the room left. For example, with 10 bytes of room and the next
        // record 30 bytes ahead, 10 bytes of 0xFF complete the request and it is sent. The record
        // then opens a new request at its own address.
        const uint32_t gap = qMin(addr - floor, room);
        if (gap) {
            std::memset(m_request.payload + 1 + m_fill, kErasedByte, gap);
            m_fill += static_cast<int>(gap);
        }
        if (m_fill == avd::kWriteFullFill) {
            recordRegionStart();
            // This send of a padded-full request makes one attempt, unlike the full-request path
            // below, which goes through sendWithRetries.
            if (!SendAvdFirmwarePacket())
                return false;
            openRequest(addr);
        }
    }
    // A record larger than the room left is refused rather than split across requests.
    if (m_fill + len > avd::kWriteFullFill) {
        qDebug() << "out of len!";
        return false;
    }
    if (len > 0)
        std::memcpy(m_request.payload + 1 + m_fill, data, static_cast<size_t>(len));
    m_fill += len;
    // On an exact fill the request goes out at once, m_fill returns to 0 and the next record opens
    // a fresh request.
    if (m_fill == avd::kWriteFullFill) {
        recordRegionStart();
        return sendWithRetries();
    }
    return true;
}

bool AvdRequestBuilder::onEndOfFile()
{
    if (m_fill > avd::kWriteHeaderFill) {
        const int dataBytes = m_fill - avd::kWriteHeaderFill;
        // For example, 7 data bytes give 3 words and set m_oddTail, so the word count leaves the
        // seventh byte out.
        m_oddTail = (dataBytes % 2) != 0;
        const auto words = static_cast<uint16_t>(dataBytes / 2);
        flashloader::putU16(m_request.payload + kWordCountOffset, words);
        // An image within one request never sent a full one: its start is
        // only known now.
        recordRegionStart();
        recordRegionEnd(packet_addr, words);
        uint32_t address = 0, length = 0;
        crcRegion(&address, &length);
        // A zero length means verification would compare nothing, so the last request is not sent.
        if (length == 0) {
            qDebug() << "[" << m_portName << "]" << "image region is empty";
            return false;
        }
        return sendWithRetries();
    }
    if (m_anySent) {
        // The data filled the last request exactly: the region ends with it.
        recordRegionEnd(m_lastSentAddr, m_lastSentWords);
        return true;
    }
    qDebug() << "[" << m_portName << "]" << "image holds no data";
    return false;
}

bool AvdRequestBuilder::sendWithRetries()
{
    // Each attempt resends the same request, because a failed send leaves its data and fill
    // untouched.
    for (int attempt = 0; attempt < avd::kSendAttempts; ++attempt) {
        if (SendAvdFirmwarePacket())
            return true;
        qDebug() << "[" << m_portName << "]" << "ReSend";
    }
    return false;
}

bool AvdRequestBuilder::SendAvdFirmwarePacket()
{
    if (m_fill < avd::kWriteHeaderFill || !m_exchange)
        return false;
    // The length counts the command byte plus the m_fill bytes of header and data.
    m_request.len = static_cast<uint16_t>(m_fill + 1);   // the primitive counts now
    const bool ok = m_exchange(m_request, m_confirm) && m_confirm.payload[0] == flashloader::WriteCfm &&
                    flashloader::confirmStatusOk(m_confirm, flashloader::kWriteCfmStatusIndex);
    if (!ok) {
        m_request.len = static_cast<uint16_t>(m_fill);   // stays open with its data
        return false;
    }
    // The CRC is updated only after a confirmed write, so a request that needed retries is counted
    // once.
    CaculateAvdFirmwareCrc();
    const auto dataBytes = static_cast<uint32_t>(m_fill - avd::kWriteHeaderFill);
    // m_sentEnd becomes the floor that onData enforces on the next record once no request is open.
    m_sentEnd = packet_addr + dataBytes;
    m_anySent = true;
    m_lastSentAddr = packet_addr;
    // The word count is read back low byte first from the payload, whether openRequest or
    // onEndOfFile wrote it.
    m_lastSentWords = static_cast<uint16_t>(m_request.payload[kWordCountOffset] |
                                            (m_request.payload[kWordCountOffset + 1] << 8));
    m_fill = 0;
    m_request.len = 0;
    return true;
}

void AvdRequestBuilder::CaculateAvdFirmwareCrc()
{
    // Only firmware folds in 0xFF for jumps between request addresses; the cola and att CRCs cover
    // sent bytes only. prev_packet_addr starts at 0, so the first firmware request counts its
    // distance from address 0.
    if (program_type == CV_PROGRAM_FIRMWARE) {
        image_crc = crc32_fill(image_crc, prev_packet_addr, packet_addr);
        prev_packet_addr = packet_addr;
    }
    // The CRC covers the payload from kDataOffset up to len (m_fill + 1), which includes 0xFF gap
    // padding and any odd tail byte.
    image_crc = checksum::crc32_update(image_crc, m_request.payload + kDataOffset,
                                       static_cast<size_t>(m_request.len - kDataOffset));
}

uint32_t AvdRequestBuilder::crc32_fill(uint32_t crc, uint32_t prev_addr, uint32_t addr)
{
    // With block size B, a jump of 5B adds 4B of 0xFF, while a jump under 2B adds nothing.
    if (addr <= prev_addr || addr - prev_addr < 2 * avd::kCrcFillBlockBytes)
        return crc;
    const uint32_t blocks = (addr - prev_addr) / avd::kCrcFillBlockBytes - 1;
    return checksum::crc32_update_fill(crc, kErasedByte, static_cast<size_t>(blocks) * avd::kCrcFillBlockBytes);
}

uint32_t *AvdRequestBuilder::regionStart()
{
    switch (program_type) {
    case CV_PROGRAM_FIRMWARE:
        return &firmware_start_addr;
    case CV_PROGRAM_COLA:
        return &cola_start_addr;
    default:
        return &att_start_addr;
    }
}

uint32_t *AvdRequestBuilder::regionEnd()
{
    switch (program_type) {
    case CV_PROGRAM_FIRMWARE:
        return &firmware_end_addr;
    case CV_PROGRAM_COLA:
        return &cola_end_addr;
    default:
        return &att_end_addr;
    }
}

void AvdRequestBuilder::recordRegionStart()
{
    static const char *const kNames[] = {"firmware_start_addr = ", "cola_start_addr = ", "att_start_addr = "};
    // Recorded once, by the first request that completes: a firmware image
    // starting at 0 keeps the start 0.
    if (m_startRecorded)
        return;
    m_startRecorded = true;
    uint32_t *start = regionStart();
    *start = packet_addr;
    if (m_quiet)
        return;
    const int name = program_type == CV_PROGRAM_FIRMWARE ? 0 : program_type == CV_PROGRAM_COLA ? 1 : 2;
    qDebug() << "[" << m_portName << "]" << kNames[name] << QByteArray::number(*start, 16).constData();
}

void AvdRequestBuilder::recordRegionEnd(uint32_t lastAddr, uint16_t words)
{
    uint32_t *end = regionEnd();
    // The first recorded end wins; only reset sets it back to 0.
    if (*end != 0)
        return;
    *end = lastAddr;
    // For example, a last request at 0x1000 with 0x80 words ends at 0x1100.
    const uint32_t dataEnd = lastAddr + 2u * words;
    const QByteArray port = m_portName.toLocal8Bit();
    switch (program_type) {
    case CV_PROGRAM_FIRMWARE:
        // The firmware size is the end address itself, where cola and att subtract their recorded
        // start.
        firmware_size = dataEnd;
        if (!m_quiet)
            qDebug("[%s] firmware_end_addr = 0x%04x firmware_start_addr = 0x%04x firmware_size = 0x%04x",
                   port.constData(), firmware_end_addr, firmware_start_addr, firmware_size);
        break;
    case CV_PROGRAM_COLA:
        cola_size = dataEnd - cola_start_addr;
        if (!m_quiet)
            qDebug("[%s] cola_end_addr = 0x%04x cola_start_addr = 0x%04x cola_size = 0x%04x",
                   port.constData(), cola_end_addr, cola_start_addr, cola_size);
        break;
    default:
        att_size = dataEnd - att_start_addr;
        if (!m_quiet)
            qDebug("[%s] att_end_addr = 0x%04x att_start_addr = 0x%04x att_size = 0x%04x",
                   port.constData(), att_end_addr, att_start_addr, att_size);
        break;
    }
}

// The address is the fixed start for the type, not the recorded start. Each length is 0 until
// recordRegionEnd has run for that type.
void AvdRequestBuilder::crcRegion(uint32_t *address, uint32_t *length) const
{
    switch (program_type) {
    case CV_PROGRAM_FIRMWARE:
        *address = avd::kFirmwareStartAddr;
        *length = firmware_size;
        break;
    case CV_PROGRAM_COLA:
        *address = avd::kColaStartAddr;
        *length = cola_size;
        break;
    default:
        *address = avd::kAttStartAddr;
        *length = att_size;
        break;
    }
}
