#pragma once
// The behaviour of one simulated unit, independent of any pseudo-terminal:
// bytes go in with the line settings they were sent with, answer bytes come
// out of take_output(). UnitSimulator moves the bytes; tests of single
// protocols may drive a UnitModel directly.
#include <memory>
#include <string>
#include <vector>

#include "protocol_handler.h"
#include "unit_config.h"
#include "wire_hup.h"

namespace unitsim {

// The program's terminal settings at the moment bytes were read.
struct LineSettings {
    int baud = 0;           // output speed the program set, 0 when unknown
    bool eight_n_one = true; // 8 data bits, no parity, one stop bit
};

// What happened on one unit, in order; read by tests and by --verbose.
struct JournalEntry {
    enum Kind {
        FrameIn,     // a HUP frame from the program (accepted says whether the unit could read it)
        FrameOut,    // a HUP frame the unit sent
        RawIn,       // bytes handed to a raw-stream handler
        RawOut,      // raw bytes the unit sent
        Suppressed,  // an answer the unit withheld (fault=silent)
        Unplugged,   // the unit dropped off the bus
        Note,        // free text from a handler
    };
    Kind kind = Note;
    int baud = 0;
    bool accepted = true;
    uint8_t cmd = 0;
    std::vector<uint8_t> bytes;  // payload for frames, data for raw entries
    std::string text;
};

// Bytes that went over the line in one direction at one line setting, in
// order. The pseudo-terminal's chunking does not show: consecutive bytes at
// the same setting share one segment, so two runs of the same exchange
// record the same segments.
struct WireSegment {
    int baud = 0;            // to the unit: the program's speed; from it: the unit's
    bool eight_n_one = true;
    std::vector<uint8_t> bytes;
};

class UnitModel
{
public:
    explicit UnitModel(const UnitConfig &config);
    ~UnitModel();
    UnitModel(const UnitModel &) = delete;
    UnitModel &operator=(const UnitModel &) = delete;

    void add_handler(std::unique_ptr<ProtocolHandler> handler);
    // The first handler whose name() equals name, or null.
    ProtocolHandler *handler(const std::string &name) const;
    template <class T> T *handler_as(const std::string &name) const
    {
        return dynamic_cast<T *>(handler(name));
    }

    // Bytes that arrived from the program. Bytes sent at another speed or
    // framing than the unit's own are garbage to it and are dropped.
    void receive(const std::vector<uint8_t> &bytes, const LineSettings &line);
    // Everything the unit wants to send since the last call.
    std::vector<uint8_t> take_output();
    // As above, first releasing held bytes (send_raw_when_listening) whose
    // speed the program's terminal runs at now.
    std::vector<uint8_t> take_output(const LineSettings &line);
    bool has_held_output() const { return !m_held.empty(); }
    // Microseconds the unit's flash was busy since the last call: the output
    // taken with it leaves only after that time on a paced line.
    long take_busy_us();
    bool unplug_requested() const { return m_unplug; }
    // Plugged back in after an unplug: the unit powers up afresh (its MCU has
    // the line at its own speed, no half-read frame, nothing queued); what
    // its handlers keep, such as flash contents, stays.
    void plug_back();
    // Switches the unit's faults off while it runs (UnitConfig::clear_faults)
    // and lets the handlers drop the fault settings they read earlier.
    void clear_faults();

    // --- for protocol handlers ---
    const UnitConfig &config() const { return m_config; }
    UnitConfig &config() { return m_config; }
    // Sends one HUP frame with the unit-side header (AA DD).
    void send_frame(uint8_t cmd, const std::vector<uint8_t> &payload);
    void send_raw(const std::vector<uint8_t> &bytes);
    // Raw bytes sent at baud: they reach the program only once its terminal
    // runs at that speed (before that they would be noise to it), in order.
    void send_raw_when_listening(const std::vector<uint8_t> &bytes, int baud);
    void drop_held_output() { m_held.clear(); }
    // The unit is busy programming or erasing flash for us microseconds
    // before what it sends next (chip_timing.h).
    void chip_busy(long us) { m_busy_us += us > 0 ? us : 0; }
    int line_baud() const { return m_line_baud; }
    void set_line_baud(int baud) { m_line_baud = baud; }
    void claim_raw(ProtocolHandler *owner) { m_raw_owner = owner; }
    void release_raw();
    void unplug();
    void note(const std::string &text);

    const std::vector<JournalEntry> &journal() const { return m_journal; }
    // Frames received (accepted or not) with the given command byte.
    std::vector<JournalEntry> frames_in(uint8_t cmd) const;
    long bytes_received() const { return m_bytes_received; }
    // Every byte from the program (as it arrived, judged or not) and every
    // byte the unit sent, each with its line setting (wire transcripts).
    const std::vector<WireSegment> &wire_in() const { return m_wire_in; }
    const std::vector<WireSegment> &wire_out() const { return m_wire_out; }

private:
    void process(const std::vector<uint8_t> &bytes, const LineSettings &line, bool accepted);
    void dispatch(uint8_t cmd, const std::vector<uint8_t> &payload);
    void deliver_raw(const std::vector<uint8_t> &bytes, const LineSettings &line, bool accepted);
    void journal_frames(const std::vector<uint8_t> &bytes, int baud, bool accepted);
    void journal_add(JournalEntry::Kind kind, int baud, bool accepted, uint8_t cmd,
                     std::vector<uint8_t> bytes, std::string text = std::string());
    static void wire_add(std::vector<WireSegment> *wire, int baud, bool eight_n_one,
                         const uint8_t *bytes, size_t n);
    void queue_raw(const std::vector<uint8_t> &bytes, int baud);

    UnitConfig m_config;
    int m_line_baud;
    std::vector<std::unique_ptr<ProtocolHandler>> m_handlers;
    ProtocolHandler *m_raw_owner = nullptr;
    wire::hup::Reader m_codec{wire::hup::Side::Program};     // the unit's own parser
    wire::hup::Reader m_observer{wire::hup::Side::Program};  // sees every byte, for the journal
    std::vector<uint8_t> m_output;
    struct HeldOutput {
        int baud;
        std::vector<uint8_t> bytes;
    };
    std::vector<HeldOutput> m_held;
    std::vector<JournalEntry> m_journal;
    std::vector<WireSegment> m_wire_in;
    std::vector<WireSegment> m_wire_out;
    long m_bytes_received = 0;
    long m_busy_us = 0;
    bool m_unplug = false;
};

}  // namespace unitsim
