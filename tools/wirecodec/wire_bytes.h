#pragma once
// Byte helpers of the test-side wire codec (tools/wirecodec). The codec is
// written from the protocol description alone and shares no code with the
// program: the simulators and the tests speak the wire through it, so a
// framing or checksum fault in the program cannot be mirrored by them.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

inline void put_le16(Bytes *out, uint32_t v)
{
    out->push_back(static_cast<uint8_t>(v & 0xFFu));
    out->push_back(static_cast<uint8_t>((v >> 8) & 0xFFu));
}

inline void put_le32(Bytes *out, uint32_t v)
{
    put_le16(out, v & 0xFFFFu);
    put_le16(out, v >> 16);
}

inline uint16_t le16_at(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] + 256u * p[1]);
}

inline uint32_t le32_at(const uint8_t *p)
{
    return le16_at(p) + 65536u * le16_at(p + 2);
}

// XOR of every byte (HUP checksum, boot-ROM image check).
inline uint8_t xor_of(const uint8_t *data, size_t len, uint8_t start = 0)
{
    for (size_t i = 0; i < len; ++i)
        start = static_cast<uint8_t>(start ^ data[i]);
    return start;
}

inline uint8_t xor_of(const Bytes &data)
{
    return xor_of(data.data(), data.size());
}

}  // namespace wire
