/*
 * Checks and records the firmware burn frames a unit receives, for two targets, each in a
 * BurnRecord. A burn goes start, size, packets and end for one target at a time; m_target names
 * the target in progress, and each frame must match it. Broken frames add text to m_errors and are
 * answered with the refused status. Faults set through unit options can change, corrupt, withhold
 * or refuse answers, or unplug the unit. Once both targets have ended, the unit's identity takes
 * the new versions, and dsp_images() cuts the received DSP stream back into its images.
 */
#include "upgrade_protocol.h"

#include <cstring>

#include "chip_timing.h"
#include "unit_model.h"

namespace unitsim {

namespace {
constexpr uint8_t kStatusAccepted = 0;
constexpr uint8_t kStatusRefused = 1;
constexpr size_t kMcuSizeBytes = 12;
constexpr size_t kDspSizeBytes = 136;
// A packet is the target byte, a counter byte and 1024 data bytes.
constexpr size_t kPacketBytes = 1026;
constexpr size_t kPacketDataBytes = 1024;
constexpr size_t kEndBytes = 2;
constexpr char kImageTag[] = "pp.bin";
// Seven bytes, so the tag at payload offset 1 is compared together with its terminating NUL.
constexpr size_t kImageTagBytes = 7;   // with its NUL
// Offsets into the size payload: big-endian total at 8, little-endian image count at 12, then the
// table of 15 eight-byte entries from 16 (16 + 15 × 8 = 136 bytes).
constexpr size_t kTotalOffset = 8;
constexpr size_t kCountOffset = 12;
constexpr size_t kTableOffset = 16;
constexpr size_t kEntryBytes = 8;
constexpr uint32_t kMaxDspImages = 15;
// Used together with kSizePad to round a DSP image size: clear the low 10 bits, then add 1024.
constexpr uint32_t kSizeMask = 0xFFFFFC00u;
constexpr uint32_t kSizePad = 0x400u;

uint32_t be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Returns -1 when the option is missing or cannot be parsed, so -1 means the fault is off;
// wrong-answer is read in base 16.
long option_number(const UnitModel &unit, const char *key, int base = 10)
{
    const std::string text = unit.config().option(key);
    if (text.empty())
        return -1;
    try {
        return std::stol(text, nullptr, base);
    } catch (...) {
        return -1;
    }
}

// Rounds up to whole packets: 1500 gives 2, 1024 gives 1, and 0 gives 0.
size_t packets_for(uint32_t size)
{
    return (size + kPacketDataBytes - 1) / kPacketDataBytes;
}
}  // namespace

BurnRecord *UpgradeProtocol::record_for(uint8_t target)
{
    if (target == TargetMcu)
        return &m_mcu;
    if (target == TargetDsp)
        return &m_dsp;
    return nullptr;
}

void UpgradeProtocol::error(const std::string &text)
{
    m_errors.push_back(text);
}

// Without fault-target every burn frame is aimed at; with it, only frames
// whose payload names that target.
bool UpgradeProtocol::aimed_at(const UnitModel &unit, const std::vector<uint8_t> &payload) const
{
    const std::string target = unit.config().option("fault-target");
    if (target.empty())
        return true;
    // Any value other than dsp or mcu gives 0, so only a payload whose first byte is 0 counts as
    // aimed at.
    const uint8_t wanted = target == "dsp" ? TargetDsp : target == "mcu" ? TargetMcu : 0;
    return !payload.empty() && payload[0] == wanted;
}

void UpgradeProtocol::answer(UnitModel &unit, uint8_t cmd, uint8_t status, bool faulty)
{
    // wrong-answer replaces the command byte of the answer to an aimed frame.
    const long wrong = faulty ? option_number(unit, "wrong-answer", 16) : -1;
    const uint8_t answer_cmd = wrong >= 0 ? static_cast<uint8_t>(wrong) : cmd;
    const long corrupt = faulty ? option_number(unit, "corrupt-checksum") : -1;
    UnitFaults &faults = unit.config().faults;
    const bool was_bad = faults.bad_checksum;
    // corrupt-checksum 0 spoils the answer to every aimed frame; N spoils only the answer to the
    // Nth one. The unit's own setting is put back after sending.
    if (corrupt == 0 || corrupt == m_fault_frames)
        faults.bad_checksum = true;
    unit.send_frame(answer_cmd, {status});
    faults.bad_checksum = was_bad;
}

bool UpgradeProtocol::on_frame(UnitModel &unit, uint8_t cmd, const std::vector<uint8_t> &payload)
{
    // Frames outside the burn commands are left unhandled and answered false.
    if (cmd < CmdUpgStart || cmd > CmdUpgEnd)
        return false;
    // Counted before dispatch, so the fault counts used below include this frame.
    ++m_frames;
    const bool faulty = aimed_at(unit, payload);
    if (faulty)
        ++m_fault_frames;
    const long silent_after = faulty ? option_number(unit, "silent-after") : -1;
    bool ok = true;
    switch (cmd) {
    case CmdUpgStart:
        ok = on_start(payload);
        break;
    case CmdUpgFileSize:
        ok = on_size(payload);
        break;
    case CmdUpgFilePack:
        ok = on_packet(unit, payload, faulty);
        break;
    case CmdUpgEnd:
        ok = on_end(unit, payload);
        break;
    }
    // A frame that unplugged the unit gets no answer.
    if (unit.unplug_requested())
        return true;
    // With silent-after 3, aimed frames 1 to 3 are answered, and every aimed frame from the 4th on
    // is not.
    if (silent_after >= 0 && m_fault_frames > silent_after) {
        unit.note("burn frame not answered (silent-after)");
        return true;
    }
    answer(unit, cmd, ok ? kStatusAccepted : kStatusRefused, faulty);
    return true;
}

void UpgradeProtocol::on_power_up(UnitModel &unit)
{
    (void)unit;
    // Power-up forgets which burn was in progress, but both records are kept.
    m_target = 0;
}

bool UpgradeProtocol::on_start(const std::vector<uint8_t> &payload)
{
    BurnRecord *rec = payload.empty() ? nullptr : record_for(payload[0]);
    if (!rec) {
        error("start: unknown target");
        return false;
    }
    // A wrong length is recorded as an error, but the start is still accepted.
    if (payload[0] == TargetMcu && payload.size() != 1)
        error("start: MCU start carries one byte");
    if (payload[0] == TargetDsp && payload.size() != 2)
        error("start: DSP start carries two bytes");
    *rec = BurnRecord();
    rec->started = true;
    rec->start_flag = payload.size() > 1 ? payload[1] : 0;
    m_target = payload[0];
    return true;
}

bool UpgradeProtocol::on_size(const std::vector<uint8_t> &payload)
{
    BurnRecord *rec = payload.empty() ? nullptr : record_for(payload[0]);
    // A size frame is taken only for the target started last, and only after its start.
    if (!rec || payload[0] != m_target || !rec->started) {
        error("size: no burn started for this target");
        return false;
    }
    rec->size_payload = payload;
    const bool ok = payload[0] == TargetMcu ? check_mcu_size(payload) : check_dsp_size(payload);
    rec->sized = ok;
    return ok;
}

bool UpgradeProtocol::check_mcu_size(const std::vector<uint8_t> &payload)
{
    if (payload.size() != kMcuSizeBytes || std::memcmp(payload.data() + 1, kImageTag, kImageTagBytes) != 0) {
        error("size: bad MCU size payload");
        return false;
    }
    m_mcu.announced = be32(payload.data() + kTotalOffset);
    // The MCU size must be a nonzero multiple of 1024: 4096 passes, 4000 is refused.
    if (m_mcu.announced == 0 || m_mcu.announced % kPacketDataBytes != 0) {
        error("size: MCU size is not a whole number of packets");
        return false;
    }
    return true;
}

bool UpgradeProtocol::check_dsp_size(const std::vector<uint8_t> &payload)
{
    if (payload.size() != kDspSizeBytes || std::memcmp(payload.data() + 1, kImageTag, kImageTagBytes) != 0) {
        error("size: bad DSP size payload");
        return false;
    }
    m_dsp.announced = be32(payload.data() + kTotalOffset);
    const uint32_t count = le32(payload.data() + kCountOffset);
    if (count == 0 || count > kMaxDspImages) {
        error("size: DSP image count out of range");
        return false;
    }
    uint32_t total = 0;
    // All 15 slots are read; those past the count must be all zero.
    for (uint32_t i = 0; i < kMaxDspImages; ++i) {
        const uint8_t *e = payload.data() + kTableOffset + i * kEntryBytes;
        DspTableEntry entry{le32(e), le32(e + 4)};
        if (i < count) {
            m_dsp.table.push_back(entry);
            // For example, an entry of size 1500 adds (1500 & 0xFFFFFC00) + 0x400 = 1024 + 1024 =
            // 2048 to the total.
            total += (entry.size & kSizeMask) + kSizePad;
        } else if (entry.size != 0 || entry.address != 0) {
            error("size: DSP table entry beyond the count is not zero");
            return false;
        }
    }
    if (total != m_dsp.announced) {
        error("size: DSP total does not match the table");
        return false;
    }
    return true;
}

bool UpgradeProtocol::on_packet(UnitModel &unit, const std::vector<uint8_t> &payload, bool faulty)
{
    BurnRecord *rec = payload.empty() ? nullptr : record_for(payload[0]);
    if (!rec || payload[0] != m_target || !rec->sized) {
        error("packet: no sized burn for this target");
        return false;
    }
    if (payload.size() != kPacketBytes) {
        error("packet: wrong length");
        return false;
    }
    // Packets are numbered from 1.
    const int index = rec->packets + 1;
    const long unplug_at = faulty ? option_number(unit, "unplug-after-packets") : -1;
    // With unplug-after-packets 5, the unit unplugs when the 5th packet arrives, without storing
    // it.
    if (unplug_at > 0 && index >= unplug_at) {
        unit.unplug();
        return false;
    }
    const long refuse = faulty ? option_number(unit, "refuse-packet") : -1;
    // refuse-packet 0 refuses every packet; N refuses only the Nth.
    if (refuse == 0 || refuse == index) {
        unit.note("packet refused on request");
        return false;
    }
    const uint8_t counter = payload[1];
    // Counters are compared as bytes, so they wrap after 255. With 3 packets stored, counter 3 is
    // a repeat and is answered as accepted without being stored again.
    if (rec->packets > 0 && counter == static_cast<uint8_t>(rec->packets)) {
        // The program did not get our answer and sent the packet again.
        return true;
    }
    if (counter != static_cast<uint8_t>(index)) {
        error("packet: counter " + std::to_string(counter) + " where " +
              std::to_string(static_cast<uint8_t>(index)) + " was due");
        return false;
    }
    rec->packets = index;
    rec->counters.push_back(counter);
    // Stores only the 1024 data bytes, skipping the target and counter bytes.
    rec->stream.insert(rec->stream.end(), payload.begin() + 2, payload.end());
    // Each stored packet adds flash write time, which pacing puts before the answer.
    unit.chip_busy(kMcuPacketWriteUs);
    return true;
}

bool UpgradeProtocol::on_end(UnitModel &unit, const std::vector<uint8_t> &payload)
{
    BurnRecord *rec = payload.empty() ? nullptr : record_for(payload[0]);
    if (!rec || payload.size() != kEndBytes || payload[0] != m_target || payload[1] != 0 || !rec->sized) {
        error("end: no sized burn for this target");
        return false;
    }
    size_t due = 0;
    // MCU: fewer packets than announced is accepted, but more is not. DSP: the count must equal
    // the sum over the table.
    if (payload[0] == TargetMcu) {
        due = rec->announced / kPacketDataBytes;
        if (static_cast<size_t>(rec->packets) > due) {
            error("end: more MCU packets than announced");
            return false;
        }
    } else {
        for (const DspTableEntry &e : rec->table)
            due += packets_for(e.size);
        if (static_cast<size_t>(rec->packets) != due) {
            error("end: DSP packets do not match the table");
            return false;
        }
    }
    rec->ended = true;
    m_target = 0;
    // Only when both targets have ended is the burn complete.
    if (m_mcu.ended && m_dsp.ended) {
        // The unit restarts with the new firmware, or (keep-version) with
        // its old one while it accepted every packet.
        unit.config().burn_completed = true;
        if (unit.config().option("keep-version") == "1") {
            unit.note("burn complete, old versions kept (keep-version)");
            return true;
        }
        const std::string new_mcu = unit.config().option("new-mcu");
        const std::string new_avd = unit.config().option("new-avd");
        if (!new_mcu.empty())
            unit.config().identity.mcu_ver = new_mcu;
        if (!new_avd.empty())
            unit.config().identity.avd_ver = new_avd;
    }
    return true;
}

std::vector<std::vector<uint8_t>> UpgradeProtocol::dsp_images() const
{
    std::vector<std::vector<uint8_t>> images;
    size_t offset = 0;
    for (const DspTableEntry &e : m_dsp.table) {
        // Each image takes whole packets in the stream: an image of 1500 bytes yields bytes
        // 0–1499, and the next image starts at 2048.
        const size_t span = packets_for(e.size) * kPacketDataBytes;
        // Stops at the first image that was not received in full; the images before it are still
        // returned.
        if (offset + e.size > m_dsp.stream.size())
            break;
        images.emplace_back(m_dsp.stream.begin() + static_cast<long>(offset),
                            m_dsp.stream.begin() + static_cast<long>(offset + e.size));
        offset += span;
    }
    return images;
}

}  // namespace unitsim
