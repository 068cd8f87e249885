/*
 * Builds HUP frames and reads them back in two ways. Reader is a byte-at-a-time state machine
 * whose state lasts across feed() calls, so a frame may arrive split at any point. read_frame_at
 * checks a frame that is already whole in memory. Both take the XOR over header, command, length
 * and payload.
 */
#include "wire_hup.h"

namespace wire {
namespace hup {

namespace {
// One above kMaxPayload; Reader takes it as no frame at all.
constexpr size_t kRefusedLength = 65535;
}

Bytes frame(Side from, uint8_t cmd, const Bytes &payload)
{
    if (payload.size() > kMaxPayload)
        return Bytes();
    Bytes out{header0(from), kHeader1, cmd};
    put_le16(&out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    // The XOR covers the header too: BB DD 01 00 00 gives 0x67.
    out.push_back(xor_of(out));
    return out;
}

Reader::Result Reader::feed(uint8_t byte)
{
    switch (m_state) {
    case Hunt:
        if (byte == m_header0)
            m_state = Header;
        return Consumed;
    case Header:
        if (byte == kHeader1) {
            m_state = Command;
            // The two header bytes were read before it was known to be a frame, so they seed the
            // sum here.
            m_sum = static_cast<uint8_t>(m_header0 ^ kHeader1);
        } else if (byte != m_header0) {
            m_state = Hunt;
        }
        return Consumed;
    case Command:
        m_frame.cmd = byte;
        // m_frame still holds the last frame until this point; frame() is only valid straight
        // after FrameOk.
        m_frame.payload.clear();
        m_sum ^= byte;
        m_state = LengthLow;
        return Consumed;
    case LengthLow:
        m_length = byte;
        m_sum ^= byte;
        m_state = LengthHigh;
        return Consumed;
    case LengthHigh:
        m_length += 256u * byte;
        m_sum ^= byte;
        if (m_length == kRefusedLength) {
            m_state = Hunt;
            return BadLength;
        }
        // A zero length skips Payload and goes straight to the checksum.
        m_state = m_length == 0 ? Checksum : Payload;
        return Consumed;
    case Payload:
        m_frame.payload.push_back(byte);
        m_sum ^= byte;
        if (m_frame.payload.size() == m_length)
            m_state = Checksum;
        return Consumed;
    case Checksum:
        // Good or bad, the reader goes back to hunting, and the frame's bytes are not scanned
        // again.
        m_state = Hunt;
        return byte == m_sum ? FrameOk : BadChecksum;
    }
    return Consumed;
}

bool read_frame_at(const uint8_t *bytes, size_t n, Side sender, Frame *out, size_t *size, std::string *error)
{
    if (n < kOverheadBytes) {
        *error = "shorter than a frame";
        return false;
    }
    if (bytes[0] != header0(sender) || bytes[1] != kHeader1) {
        *error = "no frame header";
        return false;
    }
    const size_t length = le16_at(bytes + 3);
    if (length > kMaxPayload) {
        *error = "length beyond the limit";
        return false;
    }
    if (n < length + kOverheadBytes) {
        *error = "frame cut short";
        return false;
    }
    // The checksum follows the payload: a 2-byte payload puts it at offset 7, in an 8-byte frame.
    if (xor_of(bytes, kHeaderBytes + length) != bytes[kHeaderBytes + length]) {
        *error = "checksum does not match";
        return false;
    }
    out->cmd = bytes[2];
    out->payload.assign(bytes + kHeaderBytes, bytes + kHeaderBytes + length);
    *size = length + kOverheadBytes;
    return true;
}

}  // namespace hup
}  // namespace wire
