#pragma once
// The AVD chip's and the RTX module's boot ROM, preloader and flash loader.
//
// Boot ROM and preloader: bare bytes (preloader size 0x01 lo hi -> 0x06;
// the image -> its XOR; 0x06 end of download; 0x01 start -> 0x02; the rate
// code three times; 0x03 at the new rate -> 0x04; flash-loader size hi lo;
// its image -> its XOR).
//
// Flash-loader packets: 'F', 16-bit little-endian payload length (1..2055
// to the chip, at most 255 from it), payload (primitive first), CRC-16/XMODEM
// of the payload, little-endian. Each request is confirmed by the primitive
// one above it.
#include "wire_bytes.h"

namespace wire {
namespace flashloader {

enum BootByte : uint8_t {
    kBootSize = 0x01,        // preloader size; also start preloader
    kBootReady = 0x02,       // boot ROM announce; preloader started
    kBootBaudCheck = 0x03,
    kBootBaudOk = 0x04,
    kBootAck = 0x06,         // preloader size taken; end of download
};

enum Primitive : uint8_t {
    kReadSwVersion = 0x0D,
    kWriteConfig = 0x0F,
    kWrite = 0x11,
    kCrc = 0x13,
    kErase = 0x15,
    kReadProprietaryData = 0x1F,
};

constexpr uint8_t kPacketHead = 0x46;       // 'F'
constexpr size_t kPacketOverhead = 5;       // head, length, CRC
constexpr size_t kMaxRequestPayload = 2055; // primitive, address, word count, 2048 data bytes
constexpr size_t kMaxConfirmPayload = 255;
constexpr size_t kMaxWriteData = 2048;
constexpr int kRateRepeats = 3;

// Confirmation payload offsets.
constexpr size_t kEraseStatusAt = 5;
constexpr size_t kWriteStatusAt = 7;
constexpr size_t kCrcValueAt = 9;
constexpr uint8_t kStatusDone = 1;

// The rate code of the change command, 0 for a rate without one; and back.
uint8_t rate_code(int baud);
int rate_of_code(uint8_t code);

// The preloader's size command (little-endian) and the flash loader's size
// bytes (big-endian); both sizes are the image's, cut to 16 bits.
Bytes preloader_size_command(size_t image_bytes);
Bytes flashloader_size_bytes(size_t image_bytes);

// A packet around payload; empty when the payload is empty or too long.
Bytes packet(const Bytes &payload, size_t max_payload = kMaxRequestPayload);

// Request payloads.
Bytes read_sw_version_request();
Bytes write_config_request();
Bytes read_proprietary_data_request();
Bytes erase_request(uint32_t address, uint16_t count);
Bytes write_request(uint32_t address, const Bytes &data);   // word count: data bytes / 2
Bytes crc_request(uint32_t address, uint32_t length);

// Reads packets from a byte stream as the chip or the program does.
class PacketReader
{
public:
    enum Result {
        NeedMore,   // no packet complete yet
        PacketOk,   // a packet with a good CRC: payload()
        BadCrc,     // a whole packet whose CRC does not match (its head dropped)
        BadLength,  // a length of 0 or beyond the limit (its head dropped)
        Stray,      // a byte before a packet head (dropped)
    };
    explicit PacketReader(size_t max_payload) : m_max(max_payload) {}
    void add(const uint8_t *bytes, size_t n) { m_buffer.insert(m_buffer.end(), bytes, bytes + n); }
    // Looks at the front of what was added; call again until NeedMore.
    Result next();
    const Bytes &payload() const { return m_payload; }
    size_t pending() const { return m_buffer.size(); }
    void clear() { m_buffer.clear(); }

private:
    size_t m_max;
    Bytes m_buffer;
    Bytes m_payload;
};

}  // namespace flashloader
}  // namespace wire
