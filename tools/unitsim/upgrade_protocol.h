#pragma once
// MCU and DSP firmware burn, unit side: start (0xA1), file size (0xA2), file
// packet (0xA3) and end (0xA4) for the MCU target 0x34 and the DSP target
// 0x37. The unit checks the size payloads and the packet counters, answers
// each command with the same command and a status byte (0 accepted,
// 1 refused) and keeps what it received so that tests can compare it with
// the package files.
//
// Options (key=value items of --unit):
//   new-mcu=TEXT, new-avd=TEXT  versions the unit reports after a completed
//                               MCU and DSP burn
//   refuse-packet=N             refuse file packet N of a burn (1 = first;
//                               0 = every packet) with status 1
//   wrong-answer=HEX            answer every burn command with command HEX
//   silent-after=N              stop answering after N burn frames
//   corrupt-checksum=N          corrupt the checksum of the answer to burn frame N
//                               (0 = every answer)
//   unplug-after-packets=N      drop off the bus when file packet N arrives
//   fault-target=mcu|dsp        the faults above apply only to that target's
//                               frames, which alone count for N
#include <cstdint>
#include <string>
#include <vector>

#include "protocol_handler.h"

namespace unitsim {

enum UpgradeCommand : uint8_t {
    CmdUpgStart = 0xA1,
    CmdUpgFileSize = 0xA2,
    CmdUpgFilePack = 0xA3,
    CmdUpgEnd = 0xA4,
};

enum UpgradeTarget : uint8_t {
    TargetMcu = 0x34,
    TargetDsp = 0x37,
};

struct DspTableEntry {
    uint32_t size = 0;
    uint32_t address = 0;
};

// What one burn (start to end) delivered.
struct BurnRecord {
    bool started = false;
    bool sized = false;
    bool ended = false;
    uint8_t start_flag = 0;             // DSP: second start byte (radio stage follows)
    std::vector<uint8_t> size_payload;  // the file-size payload as received
    uint32_t announced = 0;             // announced size (MCU) or total (DSP)
    std::vector<DspTableEntry> table;   // DSP size table
    std::vector<uint8_t> stream;        // data bytes of every accepted packet, filler included
    std::vector<uint8_t> counters;      // counter byte of every accepted packet
    int packets = 0;
};

class UpgradeProtocol : public ProtocolHandler
{
public:
    const char *name() const override { return "upgrade"; }
    bool on_frame(UnitModel &unit, uint8_t cmd, const std::vector<uint8_t> &payload) override;
    // Plugged back in: the burn in progress is lost; what it received stays.
    void on_power_up(UnitModel &unit) override;

    const BurnRecord &mcu() const { return m_mcu; }
    const BurnRecord &dsp() const { return m_dsp; }
    // The DSP images cut from the stream by the size table (without filler).
    std::vector<std::vector<uint8_t>> dsp_images() const;
    // Protocol violations the unit saw (bad size payload, wrong counter, ...).
    const std::vector<std::string> &errors() const { return m_errors; }
    int frames() const { return m_frames; }

private:
    BurnRecord *record_for(uint8_t target);
    bool on_start(const std::vector<uint8_t> &payload);
    bool on_size(const std::vector<uint8_t> &payload);
    bool on_packet(UnitModel &unit, const std::vector<uint8_t> &payload, bool faulty);
    bool on_end(UnitModel &unit, const std::vector<uint8_t> &payload);
    bool check_mcu_size(const std::vector<uint8_t> &payload);
    bool check_dsp_size(const std::vector<uint8_t> &payload);
    void error(const std::string &text);
    void answer(UnitModel &unit, uint8_t cmd, uint8_t status, bool faulty);
    bool aimed_at(const UnitModel &unit, const std::vector<uint8_t> &payload) const;

    BurnRecord m_mcu;
    BurnRecord m_dsp;
    uint8_t m_target = 0;      // target of the burn in progress
    int m_frames = 0;          // burn frames received
    int m_fault_frames = 0;    // of them, frames the faults apply to
    std::vector<std::string> m_errors;
};

}  // namespace unitsim
