#pragma once
// The RTX module of a unit whose identification carries a non-zero RTX byte.
//
// HUP command 0xA1 with the target byte 0x36: the unit's MCU answers 0xA1
// (status 0) and hands the line to the module, whose boot ROM listens at
// 19200 baud. From then on every byte goes to the module (a FlashChip: boot
// ROM, preloader, rate change, flash loader, flash-loader packets over a
// flash that starts erased and keeps its contents from one hand-over to the
// next, as a real module does). The module takes the flash loader as one
// continuous stream and runs it at the rate the program chose.
//
// The finish frame 0xA4 0x34 0x00 arriving on the line while the module has
// it (at the module's current speed) ends the hand-over: the module is
// switched off, the line goes back to the MCU at the unit's own speed, and
// the MCU answers 0xA4 with status 0. The same bytes are also the MCU burn's
// end command, so outside a hand-over 0xA4 is left to the burn protocol.
//
// Units whose RTX byte is 0 ignore all of this (their 0xA1 0x36 belongs to
// the AVD chip).
//
// Options (key=value items of --unit), module faults:
//   rtx-crc-differs=1                    CRC confirmations one off the flash's CRC
//   rtx-refuse-erase=N                   erase request N (1 = first, 0 = every) refused
//   rtx-refuse-write=N                   write request N (1 = first, 0 = every) refused
//   rtx-silent=HEX                       requests with this primitive get no confirmation
//   rtx-wrong-primitive=HEX              such requests are confirmed with another primitive
//   rtx-corrupt=HEX                      their confirmations carry a broken CRC
//   rtx-unplug-after-writes=N            the unit drops off the bus at write request N
//   rtx-wrong-xor=preloader|flashloader  the image check answers a wrong XOR
//   rtx-mute=1                           the module never answers anything
// and of the MCU around it:
//   rtx-start-answer=HEX                 0xA1 0x36 is answered with command HEX and the
//                                        line stays with the MCU
//   rtx-finish-answer=HEX                the finish frame is answered with command HEX
#include <cstdint>
#include <string>
#include <vector>

#include "flash_chip.h"
#include "protocol_handler.h"

namespace unitsim {

class RtxProtocol : public ProtocolHandler
{
public:
    // Target byte of the 0xA1 command that hands the line to the module.
    static constexpr uint8_t kRadioTarget = 0x36;

    RtxProtocol();

    const char *name() const override { return "rtx"; }
    bool on_frame(UnitModel &unit, uint8_t cmd, const std::vector<uint8_t> &payload) override;
    void on_raw(UnitModel &unit, const std::vector<uint8_t> &bytes) override;
    // Plugged back in: the module is off and the MCU has the line; the flash stays.
    void on_power_up(UnitModel &unit) override;
    void on_faults_changed(UnitModel &unit) override;

    const FlashChip &chip() const { return m_chip; }
    // Hand-overs to the module and finish frames that ended one.
    int handovers() const { return m_handovers; }
    int finishes() const { return m_finishes; }
    bool module_has_line() const { return m_bridged; }

private:
    void start_module(UnitModel &unit);
    void finish(UnitModel &unit);
    void forward_output(UnitModel &unit);
    // The command an answer goes out with: cmd, or the option's HEX value.
    static uint8_t answer_command(const UnitModel &unit, const char *option, uint8_t cmd);

    FlashChip m_chip;
    bool m_mute = false;
    bool m_bridged = false;
    int m_handovers = 0;
    int m_finishes = 0;
    std::vector<uint8_t> m_finish_frame;   // the finish command as the program frames it
};

}  // namespace unitsim
