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
    if (!m_loaded) {
        m_loaded = true;
        try {
            m_code = static_cast<uint8_t>(std::stoul(unit.config().option("country", "0"), nullptr, kHexBase));
        } catch (...) {
            unit.note("country: not a hexadecimal byte");
        }
    }
    if (cmd == CmdGetCountryCode) {
        ++m_reads;
        unit.send_frame(CmdGetCountryCode, {m_code});
        return true;
    }
    if (payload.size() != 1) {
        unit.note("set country code: payload is not one byte");
        unit.send_frame(CmdSetCountryCode, {1});
        return true;
    }
    m_code = payload[0];
    m_writes.push_back(m_code);
    unit.send_frame(CmdSetCountryCode, {0});
    return true;
}

}  // namespace unitsim
