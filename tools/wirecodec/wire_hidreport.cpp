/*
 * Wraps HUP frames in the device's HID reports and unwraps the program's output reports. An output
 * report is exactly its frame plus the ID, while an input report is always padded to 64 bytes.
 */
#include "wire_hidreport.h"

#include <algorithm>
#include <string>

namespace wire {
namespace hidreport {

Bytes output_report(uint8_t cmd, const Bytes &payload)
{
    Bytes out{kOutputId};
    const Bytes f = hup::frame(hup::Side::Program, cmd, payload);
    out.insert(out.end(), f.begin(), f.end());
    return out;
}

Bytes input_report(uint8_t cmd, const Bytes &payload)
{
    Bytes out(kReportBytes, 0x00);
    out[0] = kInputId;
    const Bytes f = hup::frame(hup::Side::Unit, cmd, payload);
    // A frame longer than 63 bytes is cut, and the rest of the report stays zero.
    std::copy_n(f.begin(), std::min(f.size(), kReportBytes - 1), out.begin() + 1);
    return out;
}

bool read_output_report(const uint8_t *report, size_t n, hup::Frame *frame)
{
    if (n < 1 + hup::kOverheadBytes || report[0] != kOutputId)
        return false;
    size_t size = 0;
    std::string error;
    // Requiring size == n - 1 rejects a report with bytes after its frame; the error text is
    // dropped.
    return hup::read_frame_at(report + 1, n - 1, hup::Side::Program, frame, &size, &error) && size == n - 1;
}

}  // namespace hidreport
}  // namespace wire
