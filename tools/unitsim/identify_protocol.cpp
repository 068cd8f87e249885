#include "identify_protocol.h"

#include "unit_model.h"

namespace unitsim {

bool IdentifyProtocol::on_frame(UnitModel &unit, uint8_t cmd, const std::vector<uint8_t> &payload)
{
    (void)payload;  // the request carries none; a unit does not check
    if (cmd != CmdIdentify)
        return false;
    unit.send_frame(CmdIdentify, unit.config().identity.id_payload());
    return true;
}

}  // namespace unitsim
