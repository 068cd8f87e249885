#include "avd_protocol.h"

#include <cstdlib>

#include "unit_model.h"

namespace unitsim {

namespace {
constexpr int kAvdBootBaud = 19200;
constexpr uint8_t kStatusAccepted = 0;
constexpr uint8_t kStatusRefused = 1;
constexpr uint16_t kFirmwareEraseCount = 0x0010;
constexpr int kSectorIndexShift = 28;     // the top address byte counts sectors in steps of 0x10
constexpr uint32_t kSectorBaseMask = 0x00FFFFFFu;

// The simulator's reading of an erase request: the firmware erase clears the
// whole firmware area below the configuration; the others clear one 4 KiB
// sector, the top address byte / 0x10 counting sectors from the base.
EraseSpan avd_erase_span(uint32_t address, uint16_t count)
{
    if (count == kFirmwareEraseCount && address == kAvdFirmwareAddr)
        return EraseSpan{kAvdFirmwareAddr, kAvdColaAddr - kAvdFirmwareAddr};
    const uint32_t base = address & kSectorBaseMask;
    const uint32_t index = address >> kSectorIndexShift;
    return EraseSpan{base + index * FlashChip::kFlashPageBytes, FlashChip::kFlashPageBytes};
}

FlashChipConfig avd_chip_config(const FlashChipFaults &faults)
{
    FlashChipConfig cfg;
    cfg.boot_baud = kAvdBootBaud;
    cfg.announce_boot = true;
    cfg.reboot_after_crc = true;
    cfg.erase_span = avd_erase_span;
    cfg.faults = faults;
    return cfg;
}

bool is_finish(uint8_t cmd, const std::vector<uint8_t> &payload)
{
    return cmd == CmdAvdFinish && payload.size() == 2 && payload[0] == AvdTarget && payload[1] == 0;
}
}  // namespace

AvdProtocol::AvdProtocol()
    : m_chip(std::make_unique<FlashChip>(avd_chip_config(FlashChipFaults())))
{
}

AvdProtocol::~AvdProtocol() = default;

// The chip keeps its flash for the unit's life; its faults are read at every
// hand-over, so that a test may change them on a running unit.
void AvdProtocol::ensure_chip(UnitModel &unit)
{
    m_chip->set_faults(parse_flash_chip_faults(unit.config(), "avd-"));
}

void AvdProtocol::on_power_up(UnitModel &unit)
{
    (void)unit;
    m_active = false;
    m_chip->power_off();
    m_mcu_parser.reset();
}

void AvdProtocol::on_faults_changed(UnitModel &unit)
{
    ensure_chip(unit);
}

bool AvdProtocol::on_frame(UnitModel &unit, uint8_t cmd, const std::vector<uint8_t> &payload)
{
    if (cmd == CmdAvdEnterBoot && payload.size() == 1 && payload[0] == AvdTarget) {
        ++m_boot_commands;
        if (unit.config().option("avd-no-boot-answer") == "1") {
            unit.note("enter AVD boot mode not answered (avd-no-boot-answer)");
            return true;
        }
        // The MCU keeps the line: a refusal, or an answer of another command.
        if (unit.config().option("avd-boot-refuse") == "1") {
            unit.send_frame(CmdAvdEnterBoot, {kStatusRefused});
            return true;
        }
        const std::string other = unit.config().option("avd-boot-answer");
        if (!other.empty()) {
            unit.send_frame(static_cast<uint8_t>(std::strtoul(other.c_str(), nullptr, 16)), {kStatusAccepted});
            return true;
        }
        unit.send_frame(CmdAvdEnterBoot, {kStatusAccepted});
        enter(unit);
        return true;
    }
    if (is_finish(cmd, payload)) {
        m_finish_bauds.push_back(unit.line_baud());
        answer_finish(unit);
        return true;
    }
    return false;
}

void AvdProtocol::enter(UnitModel &unit)
{
    ensure_chip(unit);
    m_active = true;
    m_mcu_parser.reset();
    m_chip->power_on();
    unit.claim_raw(this);
    unit.note("line handed to the AVD boot ROM");
    move_output(unit);
}

void AvdProtocol::leave(UnitModel &unit)
{
    m_active = false;
    m_chip->power_off();
    unit.drop_held_output();
    unit.release_raw();
    unit.note("AVD path ended, line back to the MCU");
}

void AvdProtocol::answer_finish(UnitModel &unit)
{
    unit.send_frame(CmdAvdFinish, {kStatusAccepted});
    if (m_chip->crc_answers() > 0)
        unit.config().burn_completed = true;
    // avd-new, or the unit's new-avd: a finished AVD burn is a completed burn too.
    std::string new_avd = unit.config().option("avd-new");
    if (new_avd.empty())
        new_avd = unit.config().option("new-avd");
    if (!new_avd.empty() && m_chip->crc_answers() > 0 && unit.config().option("keep-version") != "1")
        unit.config().identity.avd_ver = new_avd;
}

void AvdProtocol::move_output(UnitModel &unit)
{
    unit.chip_busy(m_chip->take_busy_us());
    for (FlashChip::Output &o : m_chip->take_output()) {
        if (o.hold)
            unit.send_raw_when_listening(o.bytes, o.baud);
        else
            unit.send_raw(o.bytes);
    }
}

void AvdProtocol::mcu_byte(UnitModel &unit, uint8_t byte, int baud)
{
    if (m_mcu_parser.feed(byte) != wire::hup::Reader::FrameOk)
        return;
    if (is_finish(m_mcu_parser.frame().cmd, m_mcu_parser.frame().payload)) {
        m_finish_bauds.push_back(baud);
        answer_finish(unit);
    }
    leave(unit);
}

void AvdProtocol::on_raw_at(UnitModel &unit, const std::vector<uint8_t> &bytes, int baud, bool eight_n_one)
{
    if (!m_active || !eight_n_one)
        return;
    for (uint8_t b : bytes) {
        // The MCU hears what the chip cannot take.
        if (baud != m_chip->listen_baud() || m_chip->idle_in_boot_rom()) {
            mcu_byte(unit, b, baud);
            if (!m_active)
                break;
        }
        m_chip->receive_byte(b, baud);
    }
    if (m_active)
        move_output(unit);
    if (m_chip->unplug_requested())
        unit.unplug();
}

}  // namespace unitsim
