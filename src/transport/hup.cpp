/*
 * Frames command packets for a byte stream and takes them apart again: two header bytes, a command
 * byte, a 16-bit little-endian length, the payload and an XOR checksum. The constructor picks
 * which header pair is sent and which is expected, so the two ends use opposite pairs. hup_pack
 * builds a whole frame in one call. hup_unpack takes one received byte per call and keeps m_state,
 * m_index and m_checksum between calls until a frame completes or is dropped.
 */
#include "transport/hup.h"

#include <cstring>

namespace {
constexpr unsigned kRefusedLength = 0xFFFF; // never sent; larger than the payload buffer
}

Hup::Hup(bool SwitchProcTag)
    : m_send0(SwitchProcTag ? HeaderPc : HeaderUnit),
      m_send1(HeaderTail),
      m_recv0(SwitchProcTag ? HeaderUnit : HeaderPc),
      m_recv1(HeaderTail)
{
    std::memset(m_payload, 0, sizeof(m_payload));
}

void Hup::reset()
{
    m_state = Hunt;
    m_index = 0;
    m_checksum = 0;
}

// A frame takes 5 + len + 1 bytes; the last byte is the XOR of all bytes before it, e.g. 8 bytes
// for len 2.
int Hup::hup_pack(char cmd, char *data, unsigned short len, packegebuf *out)
{
    if (len == kRefusedLength || (len != 0 && data == nullptr) || out == nullptr)
        return -1;
    uint8_t *p = reinterpret_cast<uint8_t *>(out->buf);
    p[0] = m_send0;
    p[1] = m_send1;
    p[2] = static_cast<uint8_t>(cmd);
    p[3] = static_cast<uint8_t>(len & 0xFF);
    p[4] = static_cast<uint8_t>(len >> 8);
    if (len)
        std::memcpy(p + 5, data, len);
    uint8_t sum = 0;
    for (int i = 0; i < 5 + len; ++i)
        sum ^= p[i];
    p[5 + len] = sum;
    return len + HUP_OVERHEAD;
}

int Hup::hup_unpack(char byte, char *cmd, databuf *payload, unsigned short *len)
{
    if (cmd == nullptr || payload == nullptr || len == nullptr)
        return UnpackError;
    const uint8_t b = static_cast<uint8_t>(byte);
    switch (m_state) {
    case Hunt:
        m_state = (b == m_recv0) ? Header : Hunt;
        return UnpackConsumed;
    case Header:
        // A repeated first header byte keeps the parser in Header, so extra copies before the
        // second header byte still lead to sync.
        if (b == m_recv0)
            return UnpackConsumed;
        if (b == m_recv1) {
            m_state = Command;
            return UnpackFrameStart;
        }
        m_state = Hunt;
        return UnpackConsumed;
    case Command:
        m_cmd = b;
        m_checksum = static_cast<uint8_t>(m_recv0 ^ m_recv1 ^ b);
        m_state = LenLow;
        return UnpackConsumed;
    case LenLow:
        m_checksum ^= b;
        m_length = b;
        m_state = LenHigh;
        return UnpackConsumed;
    case LenHigh:
        m_checksum ^= b;
        m_length = static_cast<uint16_t>(b * 256 + m_length);
        if (m_length == kRefusedLength) {
            // Would overrun the payload buffer: drop the frame and hunt again.
            reset();
            return UnpackConsumed;
        }
        m_index = 0;
        m_state = m_length != 0 ? Payload : Checksum;
        return UnpackConsumed;
    case Payload:
        m_checksum ^= b;
        m_payload[m_index++] = b;
        if (m_index == m_length) {
            m_index = 0;
            m_state = Checksum;
        }
        return UnpackConsumed;
    case Checksum: {
        // On a mismatch the frame is dropped and the parser is already back in Hunt.
        const bool ok = (b == m_checksum);
        m_state = Hunt;
        m_checksum = 0;
        if (!ok)
            return UnpackError;
        *cmd = static_cast<char>(m_cmd);
        *len = m_length;
        // The whole internal buffer is copied, not just m_length bytes.
        std::memcpy(payload->buf, m_payload, sizeof(m_payload));
        return UnpackFrame;
    }
    default:
        reset();
        return UnpackConsumed;
    }
}
