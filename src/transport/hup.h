#pragma once
#include <cstdint>

// HUP frame: header (2), command (1), payload length (2, little-endian),
// payload (0..65534), XOR checksum over everything before it.
constexpr int HUP_MAX_PAYLOAD = 65534;
constexpr int HUP_OVERHEAD = 6;
constexpr int HUP_MAX_FRAME = HUP_MAX_PAYLOAD + HUP_OVERHEAD;

// Caller-provided buffers: one whole frame, one payload.
struct packegebuf { char buf[HUP_MAX_FRAME]; };
struct databuf { char buf[HUP_MAX_PAYLOAD]; };

class Hup
{
public:
    enum : uint8_t {
        HeaderPc = 0xBB,    // first header byte of frames sent by the PC
        HeaderUnit = 0xAA,  // first header byte of frames sent by a unit
        HeaderTail = 0xDD,  // second header byte, both directions
    };
    // hup_unpack results
    enum { UnpackFrameStart = 0, UnpackConsumed = 1, UnpackFrame = 2, UnpackError = 3 };

    // SwitchProcTag true: send BB DD, accept AA DD (the PC side).
    // false: send AA DD, accept BB DD (the unit side, used by simulators).
    explicit Hup(bool SwitchProcTag);

    // Writes one frame into out; returns its length (len + 6) or -1.
    int hup_pack(char cmd, char *data, unsigned short len, packegebuf *out);
    // Feeds one received byte; see the result enum above.
    int hup_unpack(char byte, char *cmd, databuf *payload, unsigned short *len);

private:
    enum State { Hunt = 0, Header = 1, Command = 2, LenLow = 3, LenHigh = 4, Payload = 5, Checksum = 6 };
    void reset();

    uint8_t m_send0;
    uint8_t m_send1;
    uint8_t m_recv0;
    uint8_t m_recv1;
    int32_t m_state = Hunt;
    uint16_t m_index = 0;
    uint8_t m_checksum = 0;
    uint8_t m_cmd = 0;
    uint8_t m_payload[HUP_MAX_PAYLOAD];
    uint16_t m_length = 0;
};
