#pragma once
// HUP frames in the 2.4 GHz device's HID reports (its application mode).
// Output report: ID 0x01, then one program-side HUP frame and nothing after
// it (frame length + 1 bytes). Input report: 64 bytes, ID 0x02, then the
// device's frame (AA DD ...). Identify answer fields sit at fixed report
// offsets.
#include "wire_hup.h"

namespace wire {
namespace hidreport {

constexpr uint8_t kOutputId = 0x01;
constexpr uint8_t kInputId = 0x02;
constexpr size_t kReportBytes = 64;

enum Command : uint8_t {
    kEnterBoot = 0x09,
    kSetRole = 0x55,
    kIdentify = 0xB1,
};

// Identify answer: offsets in the input report.
constexpr size_t kMcuVersionAt = 6;
constexpr size_t kHardwareVersionAt = 22;
constexpr size_t kSerialAt = 38;
constexpr size_t kRoleAt = 54;
constexpr size_t kVersionTextBytes = 16;
constexpr size_t kSerialBytes = 11;
constexpr size_t kPayloadAt = 6;

// The report the program writes for cmd.
Bytes output_report(uint8_t cmd, const Bytes &payload = Bytes());
// The 64-byte report a device sends with its frame (cut to fit).
Bytes input_report(uint8_t cmd, const Bytes &payload);
// The frame of an output report (report ID 0x01 and a whole, sound,
// program-side frame that ends the report). False for anything else.
bool read_output_report(const uint8_t *report, size_t n, hup::Frame *frame);

}  // namespace hidreport
}  // namespace wire
