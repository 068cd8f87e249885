/*
 * Answers the get and set country-code frames for a unit, loading the starting code from the
 * unit's "country" option the first time either command arrives. on_frame applies this exchange's
 * faults (unplug, silence, broken checksum) and then hands over to answer, which builds the reply
 * and records reads and writes. The broken-checksum fault works by raising the unit's bad_checksum
 * flag around answer and then restoring the flag's earlier value.
 */
#include "country_code_protocol.h"

#include <string>

#include "unit_model.h"

namespace unitsim {

namespace {
constexpr int kHexBase = 16;
}

bool CountryCodeProtocol::on_frame(UnitModel &unit, uint8_t cmd, const std::vector<uint8_t> &payload)
{
    if (cmd != CmdGetCountryCode && cmd != CmdSetCountryCode)
        return false;
    // The code is loaded on the first frame because the unit is only reachable through a frame. If
    // the option is not hexadecimal, the code stays 0 and is never parsed again.
    if (!m_loaded) {
        m_loaded = true;
        try {
            m_code = static_cast<uint8_t>(std::stoul(unit.config().option("country", "0"), nullptr, kHexBase));
        } catch (...) {
            unit.note("country: not a hexadecimal byte");
        }
    }
    // Faults of this exchange only: country-silent=1 (no answer),
    // country-corrupt=1 (answers with a broken checksum), country-unplug=1
    // (drops off the bus when asked).
    if (unit.config().option("country-unplug") == "1") {
        unit.unplug();
        return true;
    }
    if (unit.config().option("country-silent") == "1") {
        unit.note("country code command not answered (country-silent)");
        return true;
    }
    UnitFaults &faults = unit.config().faults;
    const bool was_bad = faults.bad_checksum;
    // The old value is kept so that a unit already set to send bad checksums keeps doing so after
    // this answer.
    faults.bad_checksum = was_bad || unit.config().option("country-corrupt") == "1";
    answer(unit, cmd, payload);
    faults.bad_checksum = was_bad;
    return true;
}

void CountryCodeProtocol::answer(UnitModel &unit, uint8_t cmd, const std::vector<uint8_t> &payload)
{
    if (cmd == CmdGetCountryCode) {
        ++m_reads;
        unit.send_frame(CmdGetCountryCode, {m_code});
        return;
    }
    // A set frame with no byte or several bytes is refused with status 1 and leaves the stored
    // code unchanged.
    if (payload.size() != 1) {
        unit.note("set country code: payload is not one byte");
        unit.send_frame(CmdSetCountryCode, {1});
        return;
    }
    m_code = payload[0];
    m_writes.push_back(m_code);
    unit.send_frame(CmdSetCountryCode, {0});
}

}  // namespace unitsim
