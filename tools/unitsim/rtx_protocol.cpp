#include "rtx_protocol.h"

#include <algorithm>
#include <memory>

#include "unit_model.h"
#include "wire_hup.h"

namespace unitsim {

namespace {
enum RtxCommand : uint8_t {
    CmdStart = 0xA1,
    CmdFinish = 0xA4,
};
constexpr uint8_t kFinishTarget = 0x34;
constexpr uint8_t kStatusAccepted = 0;
constexpr int kModuleBootBaud = 19200;
const char kOptionPrefix[] = "rtx-";

FlashChipConfig module_config()
{
    FlashChipConfig cfg;
    cfg.boot_baud = kModuleBootBaud;
    cfg.announce_boot = true;
    cfg.reboot_after_crc = false;   // several regions are verified one after the other
    return cfg;                     // erase: 4096 bytes at the request's address
}
}  // namespace

RtxProtocol::RtxProtocol()
    : m_chip(module_config()), m_finish_frame(wire::hup::frame(wire::hup::Side::Program, CmdFinish, {kFinishTarget, 0x00}))
{
}

bool RtxProtocol::on_frame(UnitModel &unit, uint8_t cmd, const std::vector<uint8_t> &payload)
{
    if (unit.config().identity.rtx == 0 || cmd != CmdStart || payload.size() != 1 || payload[0] != kRadioTarget)
        return false;
    const uint8_t answer = answer_command(unit, "start-answer", CmdStart);
    unit.send_frame(answer, {kStatusAccepted});
    if (answer == CmdStart)
        start_module(unit);
    return true;
}

uint8_t RtxProtocol::answer_command(const UnitModel &unit, const char *option, uint8_t cmd)
{
    const std::string text = unit.config().option(std::string(kOptionPrefix) + option);
    if (text.empty())
        return cmd;
    try {
        return static_cast<uint8_t>(std::stoul(text, nullptr, 16));
    } catch (...) {
        return cmd;
    }
}

void RtxProtocol::start_module(UnitModel &unit)
{
    // The faults are read now so that a test may set them on a running unit.
    FlashChipConfig cfg = module_config();
    cfg.faults = parse_flash_chip_faults(unit.config(), kOptionPrefix);
    m_mute = unit.config().option(std::string(kOptionPrefix) + "mute") == "1";
    // A new session of the same module: counters start again, the flash is kept.
    FlashChip next(cfg);
    next.take_flash_from(m_chip);
    m_chip = std::move(next);
    m_chip.power_on();
    m_bridged = true;
    ++m_handovers;
    unit.note("rtx module has the line");
    unit.claim_raw(this);
    forward_output(unit);
}

void RtxProtocol::on_raw(UnitModel &unit, const std::vector<uint8_t> &bytes)
{
    if (!m_bridged)
        return;
    // The finish frame goes out in one write after a pause, so it arrives as
    // one piece; what came before it in the same piece is still the module's.
    const auto at = std::search(bytes.begin(), bytes.end(), m_finish_frame.begin(), m_finish_frame.end());
    m_chip.receive(std::vector<uint8_t>(bytes.begin(), at), unit.line_baud());
    forward_output(unit);
    if (at != bytes.end())
        finish(unit);
}

void RtxProtocol::on_power_up(UnitModel &unit)
{
    (void)unit;
    m_chip.power_off();
    m_bridged = false;
}

void RtxProtocol::on_faults_changed(UnitModel &unit)
{
    m_chip.set_faults(parse_flash_chip_faults(unit.config(), kOptionPrefix));
    m_mute = unit.config().option(std::string(kOptionPrefix) + "mute") == "1";
}

void RtxProtocol::forward_output(UnitModel &unit)
{
    unit.chip_busy(m_chip.take_busy_us());
    for (FlashChip::Output &out : m_chip.take_output()) {
        if (!m_mute)
            unit.send_raw(out.bytes);
    }
    // The unit hears the program at the speed the module listens at.
    if (m_chip.powered())
        unit.set_line_baud(m_chip.listen_baud());
    if (m_chip.unplug_requested())
        unit.unplug();
}

void RtxProtocol::finish(UnitModel &unit)
{
    m_chip.power_off();
    m_bridged = false;
    ++m_finishes;
    unit.release_raw();
    unit.set_line_baud(unit.config().line_baud);
    unit.note("rtx module released the line");
    unit.send_frame(answer_command(unit, "finish-answer", CmdFinish), {kStatusAccepted});
}

}  // namespace unitsim
