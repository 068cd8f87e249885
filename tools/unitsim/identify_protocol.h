#pragma once
// Identification: command 0xB1 without payload is answered with command 0xB1
// and the 77-byte identity payload of the unit.
#include "protocol_handler.h"

namespace unitsim {

enum IdentifyCommand : uint8_t {
    CmdIdentify = 0xB1,
};

class IdentifyProtocol : public ProtocolHandler
{
public:
    const char *name() const override { return "identify"; }
    bool on_frame(UnitModel &unit, uint8_t cmd, const std::vector<uint8_t> &payload) override;
};

}  // namespace unitsim
