#include "protocol_registry.h"

#include <memory>

#include "avd_protocol.h"
#include "country_code_protocol.h"
#include "identify_protocol.h"
#include "rtx_protocol.h"
#include "upgrade_protocol.h"
#include "unit_model.h"

namespace unitsim {

void install_protocols(UnitModel &unit)
{
    // Order matters only when two handlers claim the same command byte.
    unit.add_handler(std::make_unique<IdentifyProtocol>());
    // Before the burn and AVD handlers: on RTX units 0xA1 0x36 belongs to the RTX module.
    unit.add_handler(std::make_unique<RtxProtocol>());
    unit.add_handler(std::make_unique<AvdProtocol>());   // before "upgrade": 0xA1/0xA4 with the AVD target
    unit.add_handler(std::make_unique<UpgradeProtocol>());
    unit.add_handler(std::make_unique<CountryCodeProtocol>());
}

}  // namespace unitsim
