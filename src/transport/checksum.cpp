/*
 * Computes the program's checksums: a bitwise MSB-first CRC-16 used by both CRC-16 entry points,
 * which differ only in the default start value declared in the header; a reflected table-driven
 * CRC-32 whose table is built once on first use; and an XOR-8. crc32_update_fill handles long runs
 * of one byte value differently. It treats the per-byte register update as an affine map over
 * GF(2) and raises that map to the count by squaring, so the work grows with the logarithm of the
 * count.
 */
#include "transport/checksum.h"

#include <array>

namespace checksum {
namespace {
constexpr uint16_t kPoly16 = 0x1021;
constexpr uint32_t kPoly32Reflected = 0xEDB88320u;

// Each byte is XORed into the top of the register. Eight shifts follow, each XORing in 0x1021 when
// the bit shifted out was set. The casts keep the register at 16 bits.
uint16_t crc16_msb_first(const uint8_t *data, size_t len, uint16_t crc)
{
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint16_t>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ kPoly16) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// Entry i is the register after eight reflected shifts starting from i, so crc32_update needs one
// lookup per byte instead of eight shifts.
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

// Below this many bytes the plain loop is cheaper than composing maps.
constexpr size_t kFillStepwiseBytes = 256;

// x -> constant ^ (sum of column[i] for each set bit i of x)
struct Crc32Affine
{
    std::array<uint32_t, 32> column;
    uint32_t constant;

    static Crc32Affine identity()
    {
        Crc32Affine a{};
        for (int bit = 0; bit < 32; ++bit)
            a.column[bit] = 1u << bit;
        return a;
    }
    uint32_t linear(uint32_t x) const
    {
        uint32_t y = 0;
        for (int bit = 0; x != 0; ++bit, x >>= 1)
            if (x & 1u)
                y ^= column[bit];
        return y;
    }
    uint32_t apply(uint32_t x) const { return linear(x) ^ constant; }
};

// outer(inner(x))
Crc32Affine compose(const Crc32Affine &outer, const Crc32Affine &inner)
{
    Crc32Affine r{};
    for (int bit = 0; bit < 32; ++bit)
        r.column[bit] = outer.linear(inner.column[bit]);
    r.constant = outer.apply(inner.constant);
    return r;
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
    if (count < kFillStepwiseBytes) {
        for (size_t i = 0; i < count; ++i)
            crc = t[(crc ^ value) & 0xFFu] ^ (crc >> 8);
        return crc;
    }
    // One byte of the register update is affine over GF(2); a fill spanning a
    // sparse image's gaps (up to gigabytes) is that map raised to the count,
    // by squaring.
    Crc32Affine step{};
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t x = 1u << bit;
        // Column i is the linear part of one byte step applied to 1<<i, that is, t[x & 0xFF] ^ (x
        // >> 8). Because the table is linear over GF(2), the byte value only adds the constant
        // t[value].
        step.column[bit] = t[x & 0xFFu] ^ (x >> 8);
    }
    step.constant = t[value];
    Crc32Affine power = Crc32Affine::identity();
    // For count 5 (binary 101), power becomes step and step is squared twice to step^4. Power then
    // becomes step^4 after step, which is step^5. The order of composition does not matter because
    // powers of one map commute.
    for (size_t n = count; n != 0; n >>= 1) {
        if (n & 1u)
            power = compose(step, power);
        step = compose(step, step);
    }
    return power.apply(crc);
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
