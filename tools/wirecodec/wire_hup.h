#pragma once
// HUP frames as they travel: two header bytes (BB DD from the program, AA DD
// from a unit), command, 16-bit little-endian payload length (at most
// 65534), payload, XOR of every byte before the checksum.
#include <string>

#include "wire_bytes.h"

namespace wire {
namespace hup {

enum class Side { Program, Unit };

constexpr uint8_t kProgramHeader0 = 0xBB;
constexpr uint8_t kUnitHeader0 = 0xAA;
constexpr uint8_t kHeader1 = 0xDD;
constexpr size_t kHeaderBytes = 5;     // two header bytes, command, length
constexpr size_t kOverheadBytes = 6;   // and the checksum
constexpr size_t kMaxPayload = 65534;

inline uint8_t header0(Side from)
{
    return from == Side::Program ? kProgramHeader0 : kUnitHeader0;
}

// The frame a side sends; empty when the payload is longer than kMaxPayload.
Bytes frame(Side from, uint8_t cmd, const Bytes &payload = Bytes());

struct Frame {
    uint8_t cmd = 0;
    Bytes payload;
};

// A receiver of frames sent by one side, fed one byte at a time. It hunts
// for the two header bytes (a repeated first byte keeps it waiting for the
// second), takes command, length and payload, and checks the XOR. A length of
// 65535 is no frame: it hunts again from the byte after it.
class Reader
{
public:
    enum Result {
        Consumed,      // no frame ended with this byte
        FrameOk,       // a whole frame with a good checksum: frame()
        BadChecksum,   // a whole frame whose checksum does not match
        BadLength,     // a length field of 65535
    };

    explicit Reader(Side sender) : m_header0(header0(sender)) {}
    Result feed(uint8_t byte);
    const Frame &frame() const { return m_frame; }
    // In the middle of a frame (its header has been seen).
    bool inside() const { return m_state != Hunt; }
    void reset() { m_state = Hunt; }

private:
    enum State { Hunt, Header, Command, LengthLow, LengthHigh, Payload, Checksum };
    uint8_t m_header0;
    State m_state = Hunt;
    uint8_t m_sum = 0;
    size_t m_length = 0;
    Frame m_frame;
};

// Reads one whole frame at the very start of bytes (n bytes there): the
// header of sender, the length, the checksum. On success *frame and *size
// (the frame's bytes) are set; otherwise *error says what is wrong.
bool read_frame_at(const uint8_t *bytes, size_t n, Side sender, Frame *frame, size_t *size, std::string *error);

}  // namespace hup
}  // namespace wire
