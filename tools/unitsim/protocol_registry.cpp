#include "protocol_registry.h"

#include <memory>

#include "identify_protocol.h"
#include "unit_model.h"

namespace unitsim {

void install_protocols(UnitModel &unit)
{
    // Order matters only when two handlers claim the same command byte.
    unit.add_handler(std::make_unique<IdentifyProtocol>());
}

}  // namespace unitsim
