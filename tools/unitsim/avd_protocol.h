#pragma once
// The unit's AVD chip behind its MCU. HUP command 0xA1 with the target 0x36
// makes the MCU answer 0xA1 and hand the line to the chip's boot ROM
// (FlashChip), which announces itself with 0x02 at 19200 baud. From then on
// every byte goes to the chip at the speed it was sent with. After each CRC
// confirmation the chip drops back to its boot ROM and announces 0x02 again,
// as the next image expects.
//
// The MCU keeps watching the line for its own frames in the bytes the chip
// cannot take (another speed, or while the boot ROM waits for a command):
// the finish command 0xA4 0x36 0x00 is answered with 0xA4 and a status byte
// 0, and any frame ends the AVD path (the line is the MCU's again at
// 115200). Outside the AVD path 0xA4 0x36 0x00 is answered the same way.
//
// Options (key=value items of --unit): the FlashChip faults with the prefix
// "avd-" (avd-wrong-xor=preloader|flashloader, avd-silent=HEX,
// avd-wrong-primitive=HEX, avd-refuse-erase=N, avd-refuse-write=N,
// avd-crc-differs=1, avd-unplug-after-writes=N, avd-no-boot=1,
// avd-corrupt=HEX: that request's confirmation has a broken CRC), and
//   avd-no-boot-answer=1   the MCU does not answer the enter-boot command
//   avd-boot-refuse=1      the MCU refuses it (status 1) and keeps the line
//   avd-boot-answer=HEX    the MCU answers it with command HEX, no hand-over
//   avd-new=TEXT           AVD version the unit reports after a finished burn
#include <cstdint>
#include <memory>
#include <vector>

#include "flash_chip.h"
#include "protocol_handler.h"
#include "wire_hup.h"

namespace unitsim {

enum AvdCommand : uint8_t {
    CmdAvdEnterBoot = 0xA1,
    CmdAvdFinish = 0xA4,
    AvdTarget = 0x36,
};

// Where the chip's images lie.
constexpr uint32_t kAvdFirmwareAddr = 0x00000000;
constexpr uint32_t kAvdColaAddr = 0x001F0000;
constexpr uint32_t kAvdAttAddr = 0x00206000;

class AvdProtocol : public ProtocolHandler
{
public:
    AvdProtocol();
    ~AvdProtocol() override;

    const char *name() const override { return "avd"; }
    bool on_frame(UnitModel &unit, uint8_t cmd, const std::vector<uint8_t> &payload) override;
    bool raw_any_speed() const override { return true; }
    void on_raw_at(UnitModel &unit, const std::vector<uint8_t> &bytes, int baud, bool eight_n_one) override;
    // Plugged back in: the chip is off and the MCU has the line; the flash stays.
    void on_power_up(UnitModel &unit) override;
    void on_faults_changed(UnitModel &unit) override;

    const FlashChip &chip() const { return *m_chip; }
    bool in_avd_path() const { return m_active; }
    int boot_commands() const { return m_boot_commands; }
    // Line speed of every finish command the MCU received, in order.
    const std::vector<int> &finish_bauds() const { return m_finish_bauds; }

private:
    void ensure_chip(UnitModel &unit);
    void enter(UnitModel &unit);
    void leave(UnitModel &unit);
    void answer_finish(UnitModel &unit);
    void move_output(UnitModel &unit);
    void mcu_byte(UnitModel &unit, uint8_t byte, int baud);

    std::unique_ptr<FlashChip> m_chip;
    wire::hup::Reader m_mcu_parser{wire::hup::Side::Program};   // the MCU listening beside the chip
    bool m_active = false;
    int m_boot_commands = 0;
    std::vector<int> m_finish_bauds;
};

}  // namespace unitsim
