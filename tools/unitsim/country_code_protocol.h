#pragma once
// Country code of units with an RTX radio: 0x74 without payload is answered
// with command 0x74 and the code (one byte); 0x75 with one byte stores the
// code and is answered with command 0x75 and a zero byte.
//
// Options (key=value items of --unit):
//   country=HEX        the unit's code at power-up (default 0)
//   country-silent=1   0x74 and 0x75 are never answered
//   country-corrupt=1  their answers carry a broken checksum
//   country-unplug=1   the unit drops off the bus when 0x74 or 0x75 arrives
#include <cstdint>
#include <vector>

#include "protocol_handler.h"

namespace unitsim {

enum CountryCodeCommand : uint8_t {
    CmdGetCountryCode = 0x74,
    CmdSetCountryCode = 0x75,
};

class CountryCodeProtocol : public ProtocolHandler
{
public:
    const char *name() const override { return "country-code"; }
    bool on_frame(UnitModel &unit, uint8_t cmd, const std::vector<uint8_t> &payload) override;

    uint8_t code() const { return m_code; }
    // Every code written with 0x75, in order.
    const std::vector<uint8_t> &writes() const { return m_writes; }
    int reads() const { return m_reads; }

private:
    void answer(UnitModel &unit, uint8_t cmd, const std::vector<uint8_t> &payload);

    bool m_loaded = false;
    uint8_t m_code = 0;
    std::vector<uint8_t> m_writes;
    int m_reads = 0;
};

}  // namespace unitsim
