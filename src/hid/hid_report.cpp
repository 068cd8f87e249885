/*
 * Wraps HUP frames in HID reports: packing puts the output report ID in front of a frame, priming
 * readies a receive buffer, and answer matching checks the header and command bytes of an input
 * report.
 */
#include "hid/hid_report.h"

#include "transport/hup.h"

#include <cstring>
#include <memory>

int hid_report_pack(Hup &hup, uint8_t cmd, const uint8_t *payload, uint16_t len, uint8_t *out, int cap)
{
    if (out == nullptr || cap < 1 + HUP_OVERHEAD + len)
        return -1;
    auto frame = std::make_unique<packegebuf>();
    const int n = hup.hup_pack(static_cast<char>(cmd),
                               const_cast<char *>(reinterpret_cast<const char *>(payload)), len, frame.get());
    // Checked again against the real frame length, because the first test used the fixed overhead
    // before any frame existed.
    if (n < 0 || n + 1 > cap)
        return -1;
    out[0] = HID_REPORT_ID_OUT;
    std::memcpy(out + 1, frame->buf, static_cast<size_t>(n));
    return n + 1;
}

void hid_report_prime(uint8_t *buf, int len)
{
    if (buf == nullptr || len <= 0)
        return;
    std::memset(buf, 0, static_cast<size_t>(len));
    buf[0] = HID_REPORT_ID_IN;
}

bool hid_report_is_answer(const uint8_t *report, int n, uint8_t cmd)
{
    return report != nullptr && n > HID_OFF_CMD
        && report[HID_OFF_HEADER0] == Hup::HeaderUnit
        && report[HID_OFF_HEADER1] == Hup::HeaderTail
        && report[HID_OFF_CMD] == cmd;
}
