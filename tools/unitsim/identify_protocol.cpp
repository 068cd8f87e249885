#include "identify_protocol.h"

#include "unit_model.h"

namespace unitsim {

bool IdentifyProtocol::on_frame(UnitModel &unit, uint8_t cmd, const std::vector<uint8_t> &payload)
{
    (void)payload;  // the request carries none; a unit does not check
    if (cmd != CmdIdentify)
        return false;
    if (unit.config().burn_completed && unit.config().option("no-return") == "1") {
        unit.note("identification not answered: the unit did not come back (no-return)");
        return true;
    }
    unit.send_frame(CmdIdentify, unit.config().identity.id_payload());
    return true;
}

}  // namespace unitsim
