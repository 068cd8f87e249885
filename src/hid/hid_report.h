#pragma once
#include <cstdint>

// HUP frames carried in USB HID reports of the 2.4 GHz device in its
// application mode. Output report: ID 0x01 then one PC-side HUP frame,
// nothing after it. Input report: ID 0x02 then the device's HUP frame.

class Hup;

constexpr unsigned short kHidAppVendorId = 0x3547;
constexpr unsigned short kHidAppProductId = 0x0305;
constexpr unsigned short kHidBootVendorId = 0x9999;
constexpr unsigned short kHidBootProductId = 0x8888;

constexpr int kHidReportSize = 64;

enum EM_HID_REPORT_ID_t : uint8_t {
    HID_REPORT_ID_OUT = 0x01,
    HID_REPORT_ID_IN = 0x02,
};

// HUP commands that travel over HID.
enum EM_HID_HUP_CMD_t : uint8_t {
    HID_CMD_ENTER_BOOT = 0x09, // no answer; the device re-enumerates as its boot loader
    HID_CMD_IDENTIFY = 0xB1,
    HID_CMD_SET_ROLE = 0x55,   // one payload byte: 0x00 or 0x01
};

// Offsets in the input report (report ID at 0).
enum EM_HID_REPORT_OFFSET_t {
    HID_OFF_HEADER0 = 1,
    HID_OFF_HEADER1 = 2,
    HID_OFF_CMD = 3,
    HID_OFF_LEN = 4,
    HID_OFF_PAYLOAD = 6,
    // identify answer fields
    HID_OFF_MCU_VER = 6,
    HID_OFF_HD_VER = 22,
    HID_OFF_SN = 38,
    HID_OFF_ROLE = 54,
};
constexpr int kHidVerTextSize = 16;
constexpr int kHidSnSize = 11;

// Packs cmd with its payload as an output report into out (capacity cap):
// report ID 0x01 followed by the frame from hup (a PC-side packer).
// Returns the number of bytes to write (frame length + 1) or -1.
int hid_report_pack(Hup &hup, uint8_t cmd, const uint8_t *payload, uint16_t len, uint8_t *out, int cap);

// Presets a receive buffer: zeroes it and puts the input report ID in byte 0.
void hid_report_prime(uint8_t *buf, int len);

// True when report (n bytes read) answers cmd: AA DD cmd at bytes 1..3.
bool hid_report_is_answer(const uint8_t *report, int n, uint8_t cmd);
