#pragma once
#include <cstddef>
#include <cstdint>

// IAP frames of the 2.4 GHz device's boot loader: 0xA5, 16-bit frame length
// (every byte, checksum included), command byte, body, CRC-16/CCITT-FALSE of
// all preceding bytes. Multi-byte fields are little-endian.

constexpr uint8_t kIapHeader = 0xA5;

enum EM_IAP_CMD_t : uint8_t {
    IAP_CMD_ANSWER = 0x80, // byte 3 of every device answer
    IAP_CMD_UNLOCK = 0x82,
    IAP_CMD_ERASE = 0x83,
    IAP_CMD_REBOOT = 0x86,
    IAP_CMD_CHECK = 0x91,
    IAP_CMD_WRITE = 0x93,
};

enum EM_IAP_OFFSET_t {
    IAP_OFF_HEADER = 0,
    IAP_OFF_LEN = 1,
    IAP_OFF_CMD = 3,
    IAP_OFF_ADDR = 4,        // erase, write, check
    IAP_OFF_CHECK_SIZE = 8,  // check
    IAP_OFF_WRITE_LEN = 8,   // write
    IAP_OFF_WRITE_DATA = 10, // write
    // answers
    IAP_OFF_ANS_CMD = 4,
    IAP_OFF_ANS_STATUS = 5,
    IAP_OFF_ANS_CRC = 6,
};

constexpr int kIapCrcSize = 2;
constexpr int kIapShortFrameLen = 6;                   // unlock, reboot
constexpr int kIapEraseFrameLen = 10;
constexpr int kIapCheckFrameLen = 14;
constexpr int kIapWriteOverhead = 13;                  // header, address, length, spare byte, CRC
constexpr int kIapAnswerLen = 8;
constexpr int kIapCheckAnswerLen = 12;

constexpr uint8_t kIapStatusOk = 0x00;

constexpr uint32_t kIapPageSize = 256;
constexpr uint32_t kIapSectorSize = 4096;
constexpr int kIapPiece = 53;                          // data bytes per write frame
constexpr int kIapReportFrameMax = 63;                 // frame bytes that fit in one report

inline void iap_put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void iap_put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t iap_get16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t iap_get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8)
        | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Writes header and length in front of a frame of total length len and its
// CRC at the end; the command and body must already be in place.
void iap_frame_seal(uint8_t *frame, int len);

// True when the CRC at the end of a frame of length len matches.
bool iap_frame_crc_ok(const uint8_t *frame, int len);

// CRC-32 as the boot loader's check computes it: reflected 0xEDB88320,
// initial 0xFFFFFFFF, no final inversion.
uint32_t iap_calculate_CRC32(const uint8_t *data, size_t len);
