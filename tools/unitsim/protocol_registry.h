#pragma once
// The list of protocols every simulated unit speaks. To add a protocol: write
// a ProtocolHandler subclass in its own file pair in this folder and append
// one line to install_protocols() in protocol_registry.cpp. Per-unit settings
// of a protocol come from UnitConfig::options (unknown "key=value" items of
// --unit), so the command line needs no change.
namespace unitsim {

class UnitModel;

void install_protocols(UnitModel &unit);

}  // namespace unitsim
