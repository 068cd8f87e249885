#pragma once
// One protocol a simulated unit speaks. A unit (UnitModel) owns a list of
// handlers; each complete HUP frame from the program is offered to them in
// order until one takes it. A handler may instead take over the raw byte
// stream (boot ROMs and flash loaders that do not speak HUP) with
// UnitModel::claim_raw() and give it back with release_raw().
//
// Handlers run on the simulator thread with the unit's lock held: they must
// not block. Tests read a handler's state through UnitSimulator::with_unit(),
// which takes the same lock.
#include <cstdint>
#include <vector>

namespace unitsim {

class UnitModel;

class ProtocolHandler
{
public:
    virtual ~ProtocolHandler() = default;

    // A short name for logs and for UnitModel::handler().
    virtual const char *name() const = 0;

    // A complete, correctly checked HUP frame received at the unit's line speed.
    // Return true when this handler answered or otherwise consumed it.
    virtual bool on_frame(UnitModel &unit, uint8_t cmd, const std::vector<uint8_t> &payload)
    {
        (void)unit; (void)cmd; (void)payload;
        return false;
    }

    // Bytes received while this handler holds the raw stream (see claim_raw).
    virtual void on_raw(UnitModel &unit, const std::vector<uint8_t> &bytes)
    {
        (void)unit; (void)bytes;
    }

    // A raw owner that tells line speeds apart itself (a chip whose boot ROM
    // and loader run at other speeds than the MCU) returns true: it then gets
    // every byte, whatever the speed, through on_raw_at instead of on_raw.
    virtual bool raw_any_speed() const { return false; }
    virtual void on_raw_at(UnitModel &unit, const std::vector<uint8_t> &bytes, int baud, bool eight_n_one)
    {
        (void)baud; (void)eight_n_one;
        on_raw(unit, bytes);
    }

    // The unit was plugged back in after an unplug: it powers up afresh, so
    // whatever the line was doing is gone; what the unit keeps (its flash,
    // what it received of a burn) stays.
    virtual void on_power_up(UnitModel &unit) { (void)unit; }

    // A test changed the unit's options or faults while it runs (for example
    // cleared them): a handler that keeps settings read earlier reads them again.
    virtual void on_faults_changed(UnitModel &unit) { (void)unit; }
};

}  // namespace unitsim
