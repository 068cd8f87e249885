#pragma once
#include "upgrade/flashloaderpacket.h"

#include <QByteArray>
#include <QString>
#include <QVector>
#include <cstdint>

// The image that one AVD programming pass writes.
enum _CV_PROGRAM_TYPE_E {
    CV_PROGRAM_FIRMWARE = 1,   // DA.spihex
    CV_PROGRAM_COLA = 2,       // Conf.spihex
    CV_PROGRAM_ATT = 3,        // att.spihex
};

namespace avd {
constexpr uint32_t kFirmwareStartAddr = 0x00000000;
constexpr uint32_t kColaStartAddr = 0x001F0000;
constexpr uint32_t kAttStartAddr = 0x00206000;
constexpr int kWriteDataBytes = 2048;            // data bytes of a full write request
constexpr uint16_t kFullWriteWords = kWriteDataBytes / 2;
constexpr int kWriteHeaderFill = 6;              // address + word count behind the primitive
constexpr int kWriteFullFill = kWriteHeaderFill + kWriteDataBytes;   // 2054
constexpr int kEraseUnitBytes = 4096;            // one cola/att erase request per 4096 file bytes
constexpr uint32_t kEraseAddrStep = 0x10000000;  // top address byte + 0x10 per request
constexpr int kMaxEraseRequests = 255;           // the count is kept in 8 bits
constexpr uint32_t kCrcFillBlockBytes = 2048;
constexpr int kSendAttempts = 3;

struct EraseRequest {
    uint32_t address;
    uint16_t count;
};

// The erase requests of one image, in sending order. For cola and att one per
// 4096 bytes of the image file, rounded up; a size needing more than 255 is
// refused (false) rather than wrapped to a smaller count.
bool eraseRequests(_CV_PROGRAM_TYPE_E type, qint64 imageFileSize, QVector<EraseRequest> *out);

// Walks an AVD image the way programming will, sending nothing. False with a
// reason when programming would stop on it (a parse or placement fault), or
// when it could never verify: data that ends on an odd byte (the last write
// request counts whole 16-bit words, while the expected CRC covers every
// byte). The builder's own error lines name the port given.
bool checkImage(const QString &path, _CV_PROGRAM_TYPE_E type, const QString &portName, QString *why);
// The same check of an image already read into memory.
bool checkImageBytes(const QByteArray &image, _CV_PROGRAM_TYPE_E type, const QString &portName, QString *why);
} // namespace avd

// Turns the data records of an AVD image into write requests (primitive
// 0x11, up to 2048 data bytes), hands each full request to the exchange,
// keeps the running CRC-32 of what was sent and the region (start, end, size)
// that the CRC request later asks the chip about. No port: the engine's
// exchange sends a request and waits for its confirmation.
class AvdRequestBuilder
{
public:
    AvdRequestBuilder() = default;

    // Log prefix (the unit's port) and the sender of write requests.
    void setPortName(const QString &portName) { m_portName = portName; }
    void setExchange(flashloader::Exchange exchange) { m_exchange = std::move(exchange); }

    // Before each image: request, CRC and region values back to their start.
    void reset(_CV_PROGRAM_TYPE_E type);

    // Consumes one parser record (type 0 data, 1 end of file, -1 failed).
    bool HexParseCallBack(int type, const unsigned char *data, int len, unsigned int addr);

    // Sends the open request once; on success updates the CRC and closes it.
    bool SendAvdFirmwarePacket();

    // The CRC request of the image: address and length of its region.
    void crcRegion(uint32_t *address, uint32_t *length) const;
    // The CRC-32 the chip must report (the running value, complemented).
    uint32_t expectedCrc() const { return ~image_crc; }

    // Adds the erased (0xFF) 2048-byte blocks skipped between two requests.
    static uint32_t crc32_fill(uint32_t crc, uint32_t prev_addr, uint32_t addr);

    _CV_PROGRAM_TYPE_E programType() const { return program_type; }
    // After the end of file: the last request held an odd number of data bytes.
    bool tailIsOdd() const { return m_oddTail; }
    // Leaves out the informational region lines (a check run, not a real one).
    void setQuiet(bool quiet) { m_quiet = quiet; }
    uint32_t packetAddr() const { return packet_addr; }
    int fill() const { return m_fill; }
    uint32_t imageCrc() const { return image_crc; }

    uint32_t firmware_size = 0;
    uint32_t firmware_start_addr = 0;
    uint32_t firmware_end_addr = 0;
    uint32_t cola_start_addr = 0;
    uint32_t cola_end_addr = 0;
    uint32_t cola_size = 0;
    uint32_t att_start_addr = 0;
    uint32_t att_end_addr = 0;
    uint32_t att_size = 0;

private:
    bool onData(const unsigned char *data, int len, uint32_t addr);
    bool onEndOfFile();
    void openRequest(uint32_t addr);
    uint32_t dataEnd() const { return packet_addr + static_cast<uint32_t>(m_fill - avd::kWriteHeaderFill); }
    bool sendWithRetries();
    void CaculateAvdFirmwareCrc();
    void recordRegionStart();
    void recordRegionEnd(uint32_t lastAddr, uint16_t words);
    uint32_t *regionStart();
    uint32_t *regionEnd();

    QString m_portName;
    flashloader::Exchange m_exchange;
    _cv_avd_send_packet_t m_request{};
    _cv_avd_recv_packet_t m_confirm{};
    int m_fill = 0;                       // bytes behind the primitive; 0 = no request open
    _CV_PROGRAM_TYPE_E program_type = CV_PROGRAM_FIRMWARE;
    uint32_t packet_addr = 0;
    uint32_t prev_packet_addr = 0;
    uint32_t image_crc = 0xFFFFFFFFu;
    // End of the data already sent; later records must not lie below it.
    uint32_t m_sentEnd = 0;
    bool m_anySent = false;
    bool m_startRecorded = false;
    uint32_t m_lastSentAddr = 0;
    uint16_t m_lastSentWords = 0;
    bool m_oddTail = false;
    bool m_quiet = false;
};
