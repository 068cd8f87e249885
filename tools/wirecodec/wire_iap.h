#pragma once
// The 2.4 GHz device's boot loader: IAP frames in 64-byte HID reports.
//
// Frame: 0xA5, 16-bit little-endian frame length (every byte, CRC
// included), command, body, CRC-16/CCITT-FALSE of all bytes before it,
// little-endian. An output report is the ID 0x01 and the first 63 frame
// bytes (a longer frame is cut there), zeros after. A device answer: byte 3
// is 0x80, byte 4 the answered command, byte 5 the status (0 = done); the
// check's answer carries the device's CRC-32 (no final inversion) in bytes
// 6..9.
#include <string>

#include "wire_bytes.h"

namespace wire {
namespace iap {

enum Command : uint8_t {
    kAnswer = 0x80,
    kUnlock = 0x82,
    kErase = 0x83,
    kReboot = 0x86,
    kCheck = 0x91,
    kWrite = 0x93,
};

constexpr uint8_t kHead = 0xA5;
constexpr size_t kLengthAt = 1;
constexpr size_t kCommandAt = 3;
constexpr size_t kAddressAt = 4;      // erase, write, check
constexpr size_t kCheckSizeAt = 8;
constexpr size_t kWriteLengthAt = 8;
constexpr size_t kWriteDataAt = 10;
constexpr size_t kAnsweredAt = 4;     // answers
constexpr size_t kStatusAt = 5;
constexpr size_t kAnswerCrcAt = 6;
constexpr size_t kCrcBytes = 2;
constexpr uint8_t kStatusDone = 0x00;

constexpr size_t kReportBytes = 64;
constexpr uint8_t kOutputReportId = 0x01;
constexpr uint8_t kInputReportId = 0x02;
constexpr size_t kFrameBytesPerReport = kReportBytes - 1;   // 63

// A frame: head, length, command, body, CRC.
Bytes frame(uint8_t cmd, const Bytes &body);
Bytes unlock();
Bytes erase(uint32_t address);
Bytes write(uint32_t address, const Bytes &data, uint8_t spare = 0);
Bytes check(uint32_t address, uint32_t size);
Bytes reboot();
Bytes answer(uint8_t answered, uint8_t status);
Bytes check_answer(uint8_t status, uint32_t crc);

// The 64-byte report that carries a frame (cut at 63 bytes); for output
// reports (ID 0x01) and input reports (ID 0x02).
Bytes report(uint8_t report_id, const Bytes &frame);

// What one report carried: the frame as far as it arrived.
struct Seen {
    uint8_t cmd = 0;
    size_t length = 0;       // the frame's own length field
    size_t arrived = 0;      // frame bytes in the report (at most length)
    bool whole = false;      // the whole frame arrived
    bool crc_ok = false;     // whole, and its CRC matches
    uint32_t address = 0;    // erase, write, check
    uint32_t size = 0;       // check
    Bytes data;              // write: the data bytes that arrived
    size_t data_length = 0;  // write: the length field
};

// Reads the frame in a report's bytes after the report ID (n of them).
// False (and *error) when they hold no frame: no head, a length below the
// smallest frame, fields cut off.
bool read(const uint8_t *frame_bytes, size_t n, Seen *seen, std::string *error);

}  // namespace iap
}  // namespace wire
