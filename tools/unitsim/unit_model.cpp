/*
 * Models one unit's side of the line: receive applies the unplug limit, records the wire
 * transcript and judges whether bytes match the unit's speed and 8N1 framing. process then hands
 * them to a handler that claimed the raw stream, or parses HUP frames and offers each to the
 * handlers in the order they were added. Handlers answer through send_frame, send_raw or
 * send_raw_when_listening, which fill m_output or a held list that take_output drains. unplug and
 * plug_back reset the line state while handlers keep their own.
 */
#include "unit_model.h"

#include <algorithm>

namespace unitsim {

namespace {
// XOR with 0xFF inverts every bit, so the corrupted checksum always differs from the correct one.
constexpr uint8_t kChecksumCorruption = 0xFF;
}  // namespace

UnitModel::UnitModel(const UnitConfig &config)
    : m_config(config),
      m_line_baud(config.line_baud)
{
}

UnitModel::~UnitModel() = default;

void UnitModel::add_handler(std::unique_ptr<ProtocolHandler> handler)
{
    if (handler)
        m_handlers.push_back(std::move(handler));
}

ProtocolHandler *UnitModel::handler(const std::string &name) const
{
    for (const auto &h : m_handlers) {
        if (name == h->name())
            return h.get();
    }
    return nullptr;
}

void UnitModel::receive(const std::vector<uint8_t> &bytes, const LineSettings &line)
{
    if (m_unplug || bytes.empty())
        return;
    // Every incoming byte reaches the transcript, even bytes later cut off by the unplug limit or
    // rejected for their speed.
    wire_add(&m_wire_in, line.baud, line.eight_n_one, bytes.data(), bytes.size());
    std::vector<uint8_t> taken = bytes;
    bool unplug_now = false;
    const long limit = m_config.faults.unplug_after_bytes;
    // Example: limit 10, 8 bytes already received, a 5-byte chunk; keep = 10-1-8 = 1, so byte 9 is
    // processed, byte 10 unplugs the unit and the rest is dropped. With limit 0, keep is 0 and the
    // first chunk unplugs it unprocessed.
    if (limit >= 0 && m_bytes_received + static_cast<long>(taken.size()) >= limit) {
        // The unit drops off as the limit byte arrives, before it can react to it.
        const long keep = std::max(0L, limit - 1 - m_bytes_received);
        taken.resize(static_cast<size_t>(std::min<long>(keep, static_cast<long>(taken.size()))));
        unplug_now = true;
    }
    // The counter grows by the whole chunk, not only the processed part.
    m_bytes_received += static_cast<long>(bytes.size());
    const bool accepted = line.baud == m_line_baud && line.eight_n_one;
    if (!taken.empty())
        process(taken, line, accepted);
    if (unplug_now)
        unplug();
}

void UnitModel::process(const std::vector<uint8_t> &bytes, const LineSettings &line, bool accepted)
{
    // An owner whose raw_any_speed is true gets bytes at any setting with accepted passed along;
    // other owners get only bytes at the unit's own speed.
    if (m_raw_owner != nullptr && (accepted || m_raw_owner->raw_any_speed())) {
        deliver_raw(bytes, line, accepted);
        return;
    }
    if (!accepted) {
        // Garbage to the unit; any frame it was part-way through is lost too.
        m_codec.reset();
        // The separate observer parses the rejected bytes, so frames sent at the wrong speed still
        // appear in the journal as not accepted without touching m_codec.
        journal_frames(bytes, line.baud, false);
        return;
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A dispatched frame can make a handler call claim_raw, so the check runs before each byte
        // and the rest of the chunk goes to the new owner.
        if (m_raw_owner != nullptr) {
            // A handler switched to the raw stream in the middle of this chunk.
            const std::vector<uint8_t> rest(bytes.begin() + static_cast<long>(i), bytes.end());
            deliver_raw(rest, line, true);
            return;
        }
        if (m_codec.feed(bytes[i]) != wire::hup::Reader::FrameOk)
            continue;
        const wire::hup::Frame frame = m_codec.frame();
        journal_add(JournalEntry::FrameIn, line.baud, true, frame.cmd, frame.payload);
        dispatch(frame.cmd, frame.payload);
    }
}

void UnitModel::deliver_raw(const std::vector<uint8_t> &bytes, const LineSettings &line, bool accepted)
{
    journal_add(JournalEntry::RawIn, line.baud, accepted, 0, bytes);
    if (m_raw_owner->raw_any_speed())
        m_raw_owner->on_raw_at(*this, bytes, line.baud, line.eight_n_one);
    else
        m_raw_owner->on_raw(*this, bytes);
}

// The first handler, in add_handler order, that returns true takes the frame, so an earlier
// handler shadows a later one for the same command.
void UnitModel::dispatch(uint8_t cmd, const std::vector<uint8_t> &payload)
{
    for (const auto &h : m_handlers) {
        if (h->on_frame(*this, cmd, payload))
            return;
    }
    note(std::string("no handler for command ") + std::to_string(cmd));
}

void UnitModel::journal_frames(const std::vector<uint8_t> &bytes, int baud, bool accepted)
{
    for (uint8_t b : bytes) {
        if (m_observer.feed(b) == wire::hup::Reader::FrameOk)
            journal_add(JournalEntry::FrameIn, baud, accepted, m_observer.frame().cmd, m_observer.frame().payload);
    }
}

void UnitModel::send_frame(uint8_t cmd, const std::vector<uint8_t> &payload)
{
    if (m_unplug)
        return;
    if (payload.size() > wire::hup::kMaxPayload) {
        note("answer too long, not sent");
        return;
    }
    // A silenced answer is journaled as Suppressed but never reaches m_output or the wire
    // transcript.
    if (m_config.faults.silent) {
        journal_add(JournalEntry::Suppressed, m_line_baud, true, cmd, payload);
        return;
    }
    std::vector<uint8_t> frame = wire::hup::frame(wire::hup::Side::Unit, cmd, payload);
    // Only the bytes on the wire carry the broken checksum; the journal keeps the plain payload.
    if (m_config.faults.bad_checksum)
        frame.back() = static_cast<uint8_t>(frame.back() ^ kChecksumCorruption);
    m_output.insert(m_output.end(), frame.begin(), frame.end());
    wire_add(&m_wire_out, m_line_baud, true, frame.data(), frame.size());
    journal_add(JournalEntry::FrameOut, m_line_baud, true, cmd, payload);
}

void UnitModel::send_raw(const std::vector<uint8_t> &bytes)
{
    queue_raw(bytes, m_line_baud);
}

void UnitModel::queue_raw(const std::vector<uint8_t> &bytes, int baud)
{
    if (m_unplug)
        return;
    if (m_config.faults.silent) {
        journal_add(JournalEntry::Suppressed, m_line_baud, true, 0, bytes);
        return;
    }
    m_output.insert(m_output.end(), bytes.begin(), bytes.end());
    wire_add(&m_wire_out, baud, true, bytes.data(), bytes.size());
    journal_add(JournalEntry::RawOut, m_line_baud, true, 0, bytes);
}

void UnitModel::wire_add(std::vector<WireSegment> *wire, int baud, bool eight_n_one, const uint8_t *bytes,
                         size_t n)
{
    if (n == 0)
        return;
    if (wire->empty() || wire->back().baud != baud || wire->back().eight_n_one != eight_n_one)
        wire->push_back(WireSegment{baud, eight_n_one, {}});
    wire->back().bytes.insert(wire->back().bytes.end(), bytes, bytes + n);
}

void UnitModel::send_raw_when_listening(const std::vector<uint8_t> &bytes, int baud)
{
    if (!m_unplug)
        m_held.push_back(HeldOutput{baud, bytes});
}

std::vector<uint8_t> UnitModel::take_output(const LineSettings &line)
{
    // Held entries leave from the front only while their speed matches the terminal, so none
    // overtakes another: held 19200 then 115200 with the line at 115200 releases nothing until the
    // 19200 entry has gone.
    while (!m_held.empty() && m_held.front().baud == line.baud) {
        const std::vector<uint8_t> bytes = std::move(m_held.front().bytes);
        const int baud = m_held.front().baud;
        m_held.erase(m_held.begin());
        queue_raw(bytes, baud);
    }
    return take_output();
}

std::vector<uint8_t> UnitModel::take_output()
{
    std::vector<uint8_t> out;
    out.swap(m_output);
    return out;
}

long UnitModel::take_busy_us()
{
    const long us = m_busy_us;
    m_busy_us = 0;
    return us;
}

void UnitModel::release_raw()
{
    m_raw_owner = nullptr;
    m_codec.reset();
}

void UnitModel::unplug()
{
    if (m_unplug)
        return;
    // Output queued before this point still goes out; nothing after it does.
    m_unplug = true;
    // Held bytes are dropped while m_output is kept, so only output already queued still leaves.
    m_held.clear();
    journal_add(JournalEntry::Unplugged, m_line_baud, true, 0, {});
}

void UnitModel::plug_back()
{
    if (!m_unplug)
        return;
    m_unplug = false;
    m_bytes_received = 0;
    m_output.clear();
    m_held.clear();
    m_busy_us = 0;
    // Line speed, raw owner and parsers are reset before on_power_up runs, so handlers see the
    // unit in its power-up state.
    m_line_baud = m_config.line_baud;
    m_raw_owner = nullptr;
    m_codec.reset();
    m_observer.reset();
    for (const auto &h : m_handlers)
        h->on_power_up(*this);
    note("plugged back in");
}

void UnitModel::clear_faults()
{
    // The config is cleared first so handlers already see the fault keys gone when
    // on_faults_changed runs.
    m_config.clear_faults();
    for (const auto &h : m_handlers)
        h->on_faults_changed(*this);
}

void UnitModel::note(const std::string &text)
{
    journal_add(JournalEntry::Note, m_line_baud, true, 0, {}, text);
}

std::vector<JournalEntry> UnitModel::frames_in(uint8_t cmd) const
{
    std::vector<JournalEntry> out;
    for (const auto &e : m_journal) {
        if (e.kind == JournalEntry::FrameIn && e.cmd == cmd)
            out.push_back(e);
    }
    return out;
}

void UnitModel::journal_add(JournalEntry::Kind kind, int baud, bool accepted, uint8_t cmd,
                            std::vector<uint8_t> bytes, std::string text)
{
    JournalEntry e;
    e.kind = kind;
    e.baud = baud;
    e.accepted = accepted;
    e.cmd = cmd;
    e.bytes = std::move(bytes);
    e.text = std::move(text);
    m_journal.push_back(std::move(e));
}

}  // namespace unitsim
