#include "protocol_registry.h"

#include <memory>

#include "country_code_protocol.h"
#include "identify_protocol.h"
#include "upgrade_protocol.h"
#include "unit_model.h"

namespace unitsim {

void install_protocols(UnitModel &unit)
{
    // Order matters only when two handlers claim the same command byte.
    unit.add_handler(std::make_unique<IdentifyProtocol>());
    unit.add_handler(std::make_unique<UpgradeProtocol>());
    unit.add_handler(std::make_unique<CountryCodeProtocol>());
}

}  // namespace unitsim
