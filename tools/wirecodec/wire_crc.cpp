/*
 * Bitwise CRC routines for the test codec. One MSB-first CRC-16 loop uses the CCITT polynomial,
 * started from 0 for XMODEM and from 0xFFFF for CCITT-FALSE. A reflected CRC-32 has feed functions
 * that carry the register between calls, so data and runs of a fill byte can be mixed before
 * finishing.
 */
#include "wire_crc.h"

namespace wire {

namespace {
constexpr uint16_t kCcittPoly = 0x1021;
constexpr uint32_t kCrc32ReflectedPoly = 0xEDB88320u;

uint16_t crc16_msb(uint16_t reg, const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((data[i] >> bit) & 1u) != 0;
            const bool top = (reg & 0x8000u) != 0;
            reg = static_cast<uint16_t>(reg << 1);
            // The input bit is folded into the test: the polynomial is applied when the incoming
            // bit differs from the bit shifted out.
            if (in != top)
                reg = static_cast<uint16_t>(reg ^ kCcittPoly);
        }
    }
    return reg;
}

uint32_t crc32_byte(uint32_t reg, uint8_t byte)
{
    reg ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        reg = (reg & 1u) ? (reg >> 1) ^ kCrc32ReflectedPoly : reg >> 1;
    return reg;
}
}  // namespace

uint16_t crc16_xmodem(const uint8_t *data, size_t len)
{
    return crc16_msb(0x0000, data, len);
}

uint16_t crc16_ccitt_false(const uint8_t *data, size_t len)
{
    return crc16_msb(0xFFFF, data, len);
}

uint32_t crc32_feed(uint32_t reg, const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        reg = crc32_byte(reg, data[i]);
    return reg;
}

uint32_t crc32_feed_fill(uint32_t reg, uint8_t value, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        reg = crc32_byte(reg, value);
    return reg;
}

uint32_t crc32_common(const uint8_t *data, size_t len)
{
    return crc32_finish(crc32_feed(kCrc32Start, data, len));
}

uint32_t crc32_no_final(const uint8_t *data, size_t len)
{
    return crc32_feed(kCrc32Start, data, len);
}

}  // namespace wire
