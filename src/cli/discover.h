#pragma once
#include <functional>
#include <vector>

#include "discovery/devprobeinfo.h"

namespace cli_engine {

// Runs discovery (serial ports and the 2.4 GHz HID device) for the given
// number of scan rounds and returns every unit seen, keyed by port, in the
// order units were first seen. Bounded: with no serial port at all rounds
// announce nothing, and a time budget per round ends the wait. Events of
// the calling thread are processed while it waits; stop() (when given) is
// asked between slices and ends the wait early.
std::vector<_st_dev_probe_info> discover_units(int rounds, const std::function<bool()> &stop = {});

}  // namespace cli_engine
