/*
 * Builds the IAP boot loader's frames and answers, packs frames into 64-byte reports, and parses
 * one report's worth of frame back into a Seen record. frame() is the only place that writes the
 * length and the CRC-16/CCITT-FALSE; the command builders only lay out bodies. read() tolerates
 * frames that the 63-byte report cut off: it records what arrived, and fails only when the head,
 * the length or a field it needs is missing.
 */
#include "wire_iap.h"

#include <algorithm>

#include "wire_crc.h"

namespace wire {
namespace iap {

namespace {
constexpr size_t kSmallestFrame = 6;   // head, length, command, CRC
}

Bytes frame(uint8_t cmd, const Bytes &body)
{
    Bytes out{kHead};
    // The length counts every byte: unlock's empty body gives 6, and erase's 4-byte body gives 10.
    put_le16(&out, static_cast<uint32_t>(body.size() + kSmallestFrame));
    out.push_back(cmd);
    out.insert(out.end(), body.begin(), body.end());
    // The CRC covers the head, length, command and body written so far.
    put_le16(&out, crc16_ccitt_false(out.data(), out.size()));
    return out;
}

Bytes unlock()
{
    return frame(kUnlock, Bytes());
}

Bytes erase(uint32_t address)
{
    Bytes body;
    put_le32(&body, address);
    return frame(kErase, body);
}

Bytes write(uint32_t address, const Bytes &data, uint8_t spare)
{
    Bytes body;
    put_le32(&body, address);
    put_le16(&body, static_cast<uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    // The frame is 13 bytes longer than the data, so 50 data bytes exactly fill a 63-byte report.
    body.push_back(spare);
    return frame(kWrite, body);
}

Bytes check(uint32_t address, uint32_t size)
{
    Bytes body;
    put_le32(&body, address);
    put_le32(&body, size);
    return frame(kCheck, body);
}

Bytes reboot()
{
    return frame(kReboot, Bytes());
}

Bytes answer(uint8_t answered, uint8_t status)
{
    return frame(kAnswer, Bytes{answered, status});
}

Bytes check_answer(uint8_t status, uint32_t crc)
{
    // The answered command goes first, so status and CRC land at offsets 5 and 6..9.
    Bytes body{kCheck, status};
    put_le32(&body, crc);
    return frame(kAnswer, body);
}

Bytes report(uint8_t report_id, const Bytes &frame_bytes)
{
    Bytes out(kReportBytes, 0x00);
    out[0] = report_id;
    // A frame longer than 63 bytes is cut, and the rest of the report stays zero.
    std::copy_n(frame_bytes.begin(), std::min(frame_bytes.size(), kFrameBytesPerReport), out.begin() + 1);
    return out;
}

bool read(const uint8_t *p, size_t n, Seen *seen, std::string *error)
{
    *seen = Seen();
    if (n < kCommandAt + 1 || p[0] != kHead) {
        *error = "no IAP frame head";
        return false;
    }
    seen->length = le16_at(p + kLengthAt);
    if (seen->length < kSmallestFrame) {
        *error = "frame length below the smallest frame";
        return false;
    }
    seen->cmd = p[kCommandAt];
    // Report padding beyond the frame's length is not counted as arrived.
    seen->arrived = std::min(n, seen->length);
    seen->whole = seen->arrived == seen->length;
    if (seen->whole) {
        const size_t body = seen->length - kCrcBytes;
        // Only a whole frame has its CRC in its last two bytes to compare.
        seen->crc_ok = le16_at(p + body) == crc16_ccitt_false(p, body);
    }
    const bool addressed = seen->cmd == kErase || seen->cmd == kWrite || seen->cmd == kCheck;
    if (addressed) {
        // Fields are checked against arrived, not n, so padding is never read as a field.
        if (seen->arrived < kAddressAt + 4) {
            *error = "address cut off";
            return false;
        }
        seen->address = le32_at(p + kAddressAt);
    }
    if (seen->cmd == kCheck) {
        if (seen->arrived < kCheckSizeAt + 4) {
            *error = "check size cut off";
            return false;
        }
        seen->size = le32_at(p + kCheckSizeAt);
    }
    if (seen->cmd == kWrite) {
        if (seen->arrived < kWriteDataAt) {
            *error = "write length cut off";
            return false;
        }
        seen->data_length = le16_at(p + kWriteLengthAt);
        // A 100-byte write in one report: 63 bytes arrived, 53 of them data.
        const size_t got = std::min(seen->data_length, seen->arrived - kWriteDataAt);
        seen->data.assign(p + kWriteDataAt, p + kWriteDataAt + got);
    }
    return true;
}

}  // namespace iap
}  // namespace wire
