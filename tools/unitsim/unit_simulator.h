#pragma once
// Runs simulated units on pseudo-terminals.
//
// Layout of this folder (library unitsim_core, program brevantse-unitsim):
//   unit_config.*        identity, faults and per-unit options; --unit parsing
//   protocol_handler.h   the interface one protocol implements
//   unit_model.*         one unit: HUP parsing at its line speed, handler
//                        dispatch, fault injection, the journal tests read
//   identify_protocol.*  command 0xB1 (identification)
//   other *_protocol.*   further protocols (firmware files, country code, AVD, RTX, ...)
//   flash_chip.*         a radio chip's boot ROM, preloader, flash loader and
//                        flash, fed bytes with their line speed (AVD and RTX)
//   protocol_registry.*  the list of protocols every unit speaks
//   pty_port.*           the pseudo-terminal of one unit
//   unit_simulator.*     the poll() loop over all units (own thread or caller's)
//   main.cpp             the command-line program
//
// Extension points:
//   - a new protocol: subclass ProtocolHandler (own .h/.cpp here), register it
//     in install_protocols(); read its per-unit settings from
//     UnitConfig::options; keep any state tests need in the handler and let
//     tests reach it with with_unit(i, [](UnitModel &u) { u.handler_as<T>("name") ... }).
//   - protocols that leave HUP (boot ROM, flash loader): UnitModel::claim_raw()
//     routes every following byte to the handler's on_raw(); set_line_baud()
//     changes the speed at which the unit understands the program. A handler
//     whose raw_any_speed() is true gets every byte with its speed through
//     on_raw_at() and judges the speed itself; send_raw_when_listening() holds
//     bytes until the program's terminal runs at their speed (the loop then
//     looks at the terminal every few milliseconds).
//
// In a test:
//   unitsim::UnitSimulator sim;
//   sim.add_unit(config, &error);   // before start()
//   sim.start(&error);              // own thread
//   ... open sim.device_path(0) ...
//   sim.wait_for(0, [](const UnitModel &u) { return ...; }, hang_guard_ms);
//   sim.stop();                     // also done by the destructor
//
// Pacing: unpaced (the default) moves bytes as fast as the pseudo-terminal
// takes them. set_paced(true) makes every byte take the time it would take
// on the line at the speed the program set (10 bits per byte at 8N1), in
// both directions, and makes a unit's answer wait for the flash time of the
// work before it (chip_timing.h). Either way line_stats() adds up what went
// over the line and the flash time, for a benchmark's floor.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty_port.h"
#include "unit_model.h"

namespace unitsim {

// What went over one unit's line so far.
struct LineStats {
    long bytes_in = 0;        // from the program
    long bytes_out = 0;       // to the program
    double line_seconds = 0;  // all those bytes at 10 bits each, at the speed in force
    double chip_seconds = 0;  // flash erase and programming time (chip_timing.h)
};

class UnitSimulator
{
public:
    using Trace = std::function<void(int unit, const JournalEntry &entry)>;

    UnitSimulator();
    ~UnitSimulator();
    UnitSimulator(const UnitSimulator &) = delete;
    UnitSimulator &operator=(const UnitSimulator &) = delete;

    // Creates a unit with its pseudo-terminal; returns its index or -1.
    // Only before start()/run().
    int add_unit(const UnitConfig &config, std::string *error);
    int unit_count() const;
    std::string device_path(int unit) const;

    // Called for every journal entry as it happens, on the simulator thread.
    void set_trace(Trace trace);
    // Stop once this descriptor reports end of file (the program's stdin).
    void set_stop_on_eof(int fd);

    // Real-time pacing (see above); only before start()/run().
    void set_paced(bool paced);

    bool start(std::string *error);  // runs the loop on a thread of its own
    void run();                      // runs the loop on the calling thread until stopped
    void stop();                     // ends the loop and joins the thread of start()
    void request_stop();             // async-signal-safe: ends the loop soon

    // Takes the unit off the bus: its pseudo-terminal is closed.
    void unplug(int unit);
    bool is_plugged(int unit) const;
    // Plugs an unplugged unit back in on a new pseudo-terminal (device_path()
    // then names it): the same unit, powered up afresh, its flash as the
    // unplug left it (UnitModel::plug_back). False when it is still plugged
    // or no terminal could be made.
    bool plug_back(int unit, std::string *error);
    // Switches the unit's faults off while it runs (UnitModel::clear_faults).
    void clear_faults(int unit);
    // Waits until an unplug asked for has taken effect (a hang guard).
    bool wait_unplugged(int unit, int timeout_ms);
    // Keeps a symbolic link at path to the unit's terminal while it is
    // plugged in: made now (when plugged) and at every plug_back(), removed
    // before the terminal closes, so the path names the unit whatever
    // terminal it is on and never names another's. A program watching for
    // units is pointed at the links (BREVANT_EXTRA_PORTS). Without it,
    // nothing is linked.
    bool set_link(int unit, const std::string &path, std::string *error);

    std::vector<JournalEntry> journal(int unit) const;
    // The unit's wire transcript so far (UnitModel::wire_in/wire_out).
    std::vector<WireSegment> wire_in(int unit) const;
    std::vector<WireSegment> wire_out(int unit) const;
    LineStats line_stats(int unit) const;
    // Runs f on the unit under the simulator's lock.
    template <class F> auto with_unit(int unit, F &&f) -> decltype(f(std::declval<UnitModel &>()))
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(*m_units.at(static_cast<size_t>(unit))->model);
    }
    // Blocks until pred holds for the unit or timeout_ms passed (a hang guard,
    // not a timing check). pred runs under the simulator's lock.
    bool wait_for(int unit, const std::function<bool(const UnitModel &)> &pred, int timeout_ms);

private:
    using Clock = std::chrono::steady_clock;
    // Bytes on their way over a paced line, due at the far end at `due`.
    struct InFlight {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
        LineSettings line;   // judged as the program sent them
    };
    struct Unit {
        std::unique_ptr<UnitModel> model;
        PtyPort port;
        bool unplug_requested = false;
        std::string link;   // set_link(); empty: none
        size_t traced = 0;
        LineStats stats;
        std::deque<InFlight> inbound;    // paced: program -> unit
        std::deque<InFlight> outbound;   // paced: unit -> program
        Clock::time_point rx_free{};     // paced: when the line to the unit is idle
        Clock::time_point tx_free{};     // paced: when the line to the program is idle
    };

    void loop();
    void service_unit(Unit &u, short revents, Clock::time_point now);
    void take_answers(Unit &u, const LineSettings &line, Clock::time_point now);
    // Earliest moment paced bytes are due, or max() when none are.
    Clock::time_point next_due() const;
    void close_unit(Unit &u);
    static bool make_link(const Unit &u, std::string *error);
    void trace_new(int index, Unit &u);
    void wake();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<Unit>> m_units;
    Trace m_trace;
    int m_eof_fd = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    bool m_running = false;
    bool m_paced = false;
    std::thread m_thread;
};

}  // namespace unitsim
