#include "transport/checksum.h"

#include <array>

namespace checksum {
namespace {
constexpr uint16_t kPoly16 = 0x1021;
constexpr uint32_t kPoly32Reflected = 0xEDB88320u;

uint16_t crc16_msb_first(const uint8_t *data, size_t len, uint16_t crc)
{
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint16_t>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ kPoly16) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

std::array<uint32_t, 256> make_crc32_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (kPoly32Reflected ^ (c >> 1)) : (c >> 1);
        t[i] = c;
    }
    return t;
}

const std::array<uint32_t, 256> &crc32_table()
{
    static const std::array<uint32_t, 256> table = make_crc32_table();
    return table;
}
} // namespace

uint16_t crc16_xmodem(const uint8_t *data, size_t len, uint16_t crc)
{
    return crc16_msb_first(data, len, crc);
}

uint16_t crc16_ccitt_false(const uint8_t *data, size_t len, uint16_t crc)
{
    return crc16_msb_first(data, len, crc);
}

uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t len)
{
    const auto &t = crc32_table();
    for (size_t i = 0; i < len; ++i)
        crc = t[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return crc;
}

uint32_t crc32_update_fill(uint32_t crc, uint8_t value, size_t count)
{
    const auto &t = crc32_table();
    for (size_t i = 0; i < count; ++i)
        crc = t[(crc ^ value) & 0xFFu] ^ (crc >> 8);
    return crc;
}

uint32_t crc32(const uint8_t *data, size_t len)
{
    return ~crc32_update(kCrc32Init, data, len);
}

uint8_t xor8(uint8_t init, const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        init ^= data[i];
    return init;
}

} // namespace checksum
