/*
 * Builds what the program sends to the boot ROM, preloader and flash loader, and takes
 * flash-loader packets back out of a byte stream. The request builders return bare payloads, and
 * packet() wraps one in head, length and CRC-16/XMODEM. PacketReader keeps everything add() gives
 * it, and each call to next() settles one step at the front, so callers loop until NeedMore and
 * read payload() after each PacketOk.
 */
#include "wire_flashloader.h"

#include <iterator>

#include "wire_crc.h"

namespace wire {
namespace flashloader {

namespace {
struct Rate {
    int baud;
    uint8_t code;
};
// Each rate and each code appears once, so both lookups give a single answer; anything not listed
// gives 0.
constexpr Rate kRates[] = {
    {9600, 0x05},   {19200, 0x06},  {57600, 0x07},  {115200, 0x08},
    {230400, 0x09}, {460800, 0x0A}, {921600, 0x0B}, {1843200, 0x0C},
};
constexpr size_t kConfigZeros = 11;
const uint8_t kConfigTail[] = {0x60, 0x03};
}  // namespace

uint8_t rate_code(int baud)
{
    for (const Rate &r : kRates) {
        if (r.baud == baud)
            return r.code;
    }
    return 0;
}

int rate_of_code(uint8_t code)
{
    for (const Rate &r : kRates) {
        if (r.code == code)
            return r.baud;
    }
    return 0;
}

Bytes preloader_size_command(size_t image_bytes)
{
    Bytes out{kBootSize};
    // A 70000-byte image is cut to 0x1170 and sent as 01 70 11.
    put_le16(&out, static_cast<uint32_t>(image_bytes & 0xFFFFu));
    return out;
}

Bytes flashloader_size_bytes(size_t image_bytes)
{
    const auto size = static_cast<uint32_t>(image_bytes & 0xFFFFu);
    // The same cut, but high byte first: 0x1170 gives 11 70.
    return Bytes{static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xFFu)};
}

Bytes packet(const Bytes &payload, size_t max_payload)
{
    if (payload.empty() || payload.size() > max_payload)
        return Bytes();
    Bytes out{kPacketHead};
    // Payload {0x0D} gives 46 01 00 0D and then its two CRC bytes, low byte first.
    put_le16(&out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    put_le16(&out, crc16_xmodem(payload.data(), payload.size()));
    return out;
}

Bytes read_sw_version_request()
{
    return Bytes{kReadSwVersion};
}

Bytes write_config_request()
{
    Bytes out{kWriteConfig};
    // After the primitive come eleven zero bytes and 60 03, 14 bytes in all.
    out.insert(out.end(), kConfigZeros, 0x00);
    out.insert(out.end(), std::begin(kConfigTail), std::end(kConfigTail));
    return out;
}

Bytes read_proprietary_data_request()
{
    return Bytes{kReadProprietaryData, 0x00};
}

Bytes erase_request(uint32_t address, uint16_t count)
{
    Bytes out{kErase};
    put_le32(&out, address);
    put_le16(&out, count);
    return out;
}

Bytes write_request(uint32_t address, const Bytes &data)
{
    Bytes out{kWrite};
    put_le32(&out, address);
    // The count is in 16-bit words: 2048 data bytes give 1024.
    put_le16(&out, static_cast<uint32_t>(data.size() / 2));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes crc_request(uint32_t address, uint32_t length)
{
    Bytes out{kCrc};
    put_le32(&out, address);
    put_le32(&out, length);
    return out;
}

PacketReader::Result PacketReader::next()
{
    if (m_buffer.empty())
        return NeedMore;
    if (m_buffer[0] != kPacketHead) {
        // Dropping one byte per call lets the next call look at the following byte.
        m_buffer.erase(m_buffer.begin());
        return Stray;
    }
    if (m_buffer.size() < 3)
        return NeedMore;
    const size_t length = le16_at(m_buffer.data() + 1);
    if (length == 0 || length > m_max) {
        // Only the head is dropped, so the search for a head resumes at the byte after it.
        m_buffer.erase(m_buffer.begin());
        return BadLength;
    }
    // A 10-byte payload needs 15 buffered bytes before its CRC can be checked.
    const size_t total = length + kPacketOverhead;
    if (m_buffer.size() < total)
        return NeedMore;
    const uint8_t *payload = m_buffer.data() + 3;
    if (le16_at(payload + length) != crc16_xmodem(payload, length)) {
        m_buffer.erase(m_buffer.begin());   // hunt for the next head from the byte after
        return BadCrc;
    }
    m_payload.assign(payload, payload + length);
    // Only this packet leaves the buffer; any bytes after it wait for the next call.
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<long>(total));
    return PacketOk;
}

}  // namespace flashloader
}  // namespace wire
