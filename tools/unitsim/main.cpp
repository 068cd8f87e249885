// brevantse-unitsim: plays headset units on pseudo-terminals so that the
// upgrade program can be tried and tested without hardware.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "unit_config.h"
#include "unit_simulator.h"

namespace {

// Parses the command line into one configuration per unit, creates each unit on the simulator and
// prints its terminal path, optionally also writing a paths file and keeping links, then runs the
// simulator until a stop. Without --control the simulator runs on this thread through run(); with
// --control it runs on its own thread started by start(), while this thread reads unplug and plug
// commands from standard input and stop() ends the run. After the run the stats and wire
// transcripts are written with the same write-then-rename scheme as the paths file. The signal
// handler reaches the running simulator through g_sim, which is set only around the run.
unitsim::UnitSimulator *g_sim = nullptr;
// Set by the signal handler and never cleared; control_loop tests it before every wait, and
// volatile sig_atomic_t lets that read see the handler's store.
volatile sig_atomic_t g_stop_signal = 0;

// Handles SIGINT and SIGTERM: it sets the flag and asks the simulator to stop; while g_sim is null
// (before setup, after the run) only the flag is set.
extern "C" void on_stop_signal(int)
{
    g_stop_signal = 1;
    if (g_sim)
        g_sim->request_stop();
}

// An unplug takes effect on the simulator's thread; the control waits this
// long for it (a hang guard).
constexpr int kUnplugGuardMs = 10000;

// The unit item syntax comes from unit_spec_help() and is inserted at the %s between the option
// list and the examples.
void print_usage(FILE *out)
{
    std::fprintf(out,
                 "Usage: brevantse-unitsim [options] --unit ITEMS [--unit ITEMS ...]\n"
                 "Plays headset units on pseudo-terminals. Each unit's device path is printed\n"
                 "as \"unit N: PATH\" on standard output; point the upgrade program at the paths\n"
                 "with BREVANT_EXTRA_PORTS.\n"
                 "\n"
                 "Options:\n"
                 "  --unit ITEMS            add one unit (see below); may be repeated\n"
                 "  --paths-file FILE      also write the device paths to FILE, one per line\n"
                 "  --pace                 real time: every byte takes 10 bits at the speed the\n"
                 "                         program set (19200, 115200, 230400 baud ...), in both\n"
                 "                         directions, and a unit answers only after its flash\n"
                 "                         work: MCU/DSP 6 ms per 1024-byte packet (the erase\n"
                 "                         after the start command runs in the program's pause);\n"
                 "                         AVD/RTX flash erase 150 ms per whole 64 KiB block and\n"
                 "                         40 ms per further 4096-byte sector, programming 3 us\n"
                 "                         per byte (0.75 ms per 256-byte page).\n"
                 "                         Without it bytes move as fast as the terminal allows\n"
                 "  --stats-file FILE      on exit write one line per unit to FILE: index, bytes\n"
                 "                         from and to the program, seconds on the line, seconds\n"
                 "                         of flash work (the floor of a benchmark)\n"
                 "  --wire-file FILE       on exit write every byte each unit received and sent\n"
                 "                         to FILE: one line per stretch at one line setting,\n"
                 "                         \"unit N to|from BAUD 8N1|other HEX\"\n"
                 "  --exit-on-stdin-eof    stop when standard input is closed\n"
                 "  --link-dir DIR         keep a symbolic link DIR/unitN to unit N's terminal\n"
                 "                         while it is plugged in (removed before it unplugs):\n"
                 "                         a name that stays across plugs, for BREVANT_EXTRA_PORTS\n"
                 "  --control              read commands from standard input, one per line, and\n"
                 "                         answer each on standard output; stop at its end:\n"
                 "                           unplug N   take unit N off the bus (\"unplugged N\")\n"
                 "                           plug N     plug it back on a new terminal, its flash\n"
                 "                                      kept (\"plugged N: PATH\")\n"
                 "                         anything else is answered \"error TEXT\"\n"
                 "  --verbose              print every frame each unit receives and sends\n"
                 "  --help                 show this text\n"
                 "\n"
                 "%s"
                 "\n"
                 "Examples:\n"
                 "  brevantse-unitsim --unit type=k3720-BS,sn=BS000000001\n"
                 "  brevantse-unitsim --unit type=k3720pro-PU,role=1 --unit fault=silent\n"
                 "\n"
                 "Stops on SIGINT or SIGTERM.\n",
                 unitsim::unit_spec_help());
}

// Filled by parse_args; an empty file or directory string means that option was not given, which
// main tests with empty().
struct Options {
    std::vector<unitsim::UnitConfig> units;
    std::string paths_file;
    std::string stats_file;
    std::string wire_file;
    bool exit_on_eof = false;
    bool control = false;
    std::string link_dir;
    bool verbose = false;
    bool paced = false;
};

// 0 go on, 1 done (help shown), 2 bad arguments
int parse_args(int argc, char **argv, Options *opt)
{
    // Options with a value need a following argument (has_value); a trailing "--unit" without one
    // falls through to the unknown-or-incomplete error. Each ++i consumes the value so the loop
    // skips it.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout);
            return 1;
        } else if (arg == "--unit" && has_value) {
            unitsim::UnitConfig config;
            std::string error;
            // Each --unit is parsed into a fresh UnitConfig; the first bad one ends parsing with
            // status 2, and the units keep the order given, which becomes their index in main.
            if (!unitsim::parse_unit_items(argv[++i], &config, &error)) {
                std::fprintf(stderr, "brevantse-unitsim: --unit %s: %s\n", argv[i], error.c_str());
                return 2;
            }
            opt->units.push_back(config);
        } else if (arg == "--paths-file" && has_value) {
            opt->paths_file = argv[++i];
        } else if (arg == "--stats-file" && has_value) {
            opt->stats_file = argv[++i];
        } else if (arg == "--wire-file" && has_value) {
            opt->wire_file = argv[++i];
        } else if (arg == "--exit-on-stdin-eof") {
            opt->exit_on_eof = true;
        } else if (arg == "--control") {
            opt->control = true;
        } else if (arg == "--link-dir" && has_value) {
            opt->link_dir = argv[++i];
        } else if (arg == "--pace") {
            opt->paced = true;
        } else if (arg == "--verbose") {
            opt->verbose = true;
        } else {
            std::fprintf(stderr, "brevantse-unitsim: unknown or incomplete option \"%s\" (try --help)\n", arg.c_str());
            return 2;
        }
    }
    if (opt->units.empty()) {
        std::fprintf(stderr, "brevantse-unitsim: no --unit given (try --help)\n");
        return 2;
    }
    return 0;
}

// Two hex digits and a space per byte, for example {0x01, 0xAB} gives "01 AB "; buf holds exactly
// those three characters and the terminating null.
std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof(buf), "%02X ", b);
        out += buf;
    }
    return out;
}

// kinds is indexed by e.kind, so its seven names must follow the order of JournalEntry's kinds.
// Bytes over 96 are shown by count only, and text only for notes; the temporary from hex() lives
// until the end of the statement, so its c_str() stays valid during fprintf.
void print_entry(int unit, const unitsim::JournalEntry &e)
{
    using K = unitsim::JournalEntry;
    static const char *const kinds[] = {"frame in", "frame out", "raw in", "raw out", "withheld", "unplugged", "note"};
    std::fprintf(stderr, "unit %d: %s @%d%s cmd %02X len %zu %s%s\n", unit, kinds[e.kind], e.baud,
                 e.accepted ? "" : " (unreadable at this speed)", e.cmd, e.bytes.size(),
                 e.kind == K::Note ? e.text.c_str() : "", e.bytes.size() <= 96 ? hex(e.bytes).c_str() : "");
}

// Written whole under a temporary name and renamed, so a reader waiting for
// the file never sees half of it; one line per item.
bool write_paths(const std::string &file, const std::vector<std::string> &paths)
{
    // The temporary sits next to the target, so the rename stays within one directory.
    const std::string partial = file + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        for (const auto &p : paths)
            out << p << '\n';
        // Flushing before the check lets a failed write show up here; on failure the target file
        // is left untouched and the partial file stays.
        out.flush();
        if (!out)
            return false;
    }
    return std::rename(partial.c_str(), file.c_str()) == 0;
}

// One line per unit in index order: index, bytes in, bytes out, line seconds and chip seconds with
// six decimals, for example "0 1200 340 2.500000 0.150000".
bool write_stats(const std::string &file, const unitsim::UnitSimulator &sim)
{
    std::vector<std::string> lines;
    for (int i = 0; i < sim.unit_count(); ++i) {
        const unitsim::LineStats s = sim.line_stats(i);
        char line[160];
        std::snprintf(line, sizeof(line), "%d %ld %ld %.6f %.6f", i, s.bytes_in, s.bytes_out, s.line_seconds,
                      s.chip_seconds);
        lines.push_back(line);
    }
    return write_paths(file, lines);
}

// One line per segment, for example "unit 2 to 115200 8N1 0102ff": lower-case hex with no
// separators, unlike hex() above; reserve keeps long segments from regrowing the string byte by
// byte.
void add_wire_lines(std::vector<std::string> *lines, int unit, const char *direction,
                    const std::vector<unitsim::WireSegment> &segments)
{
    static const char kHex[] = "0123456789abcdef";
    for (const unitsim::WireSegment &seg : segments) {
        std::string line = "unit " + std::to_string(unit) + " " + direction + " " + std::to_string(seg.baud)
            + (seg.eight_n_one ? " 8N1 " : " other ");
        line.reserve(line.size() + seg.bytes.size() * 2);
        for (uint8_t b : seg.bytes) {
            line += kHex[b >> 4];
            line += kHex[b & 0xF];
        }
        lines->push_back(line);
    }
}

// Every unit's wire transcript, to the unit then from it.
bool write_wire(const std::string &file, const unitsim::UnitSimulator &sim)
{
    std::vector<std::string> lines;
    for (int i = 0; i < sim.unit_count(); ++i) {
        add_wire_lines(&lines, i, "to", sim.wire_in(i));
        add_wire_lines(&lines, i, "from", sim.wire_out(i));
    }
    return write_paths(file, lines);
}

// One control command; the answer line.
std::string control_command(unitsim::UnitSimulator &sim, const std::string &line)
{
    std::istringstream in(line);
    std::string verb;
    int unit = -1;
    in >> verb >> unit;
    // Only "unplug N" and "plug N" with N from 0 to unit_count()-1 are accepted; anything else is
    // echoed back after "error unknown command:".
    if ((verb != "unplug" && verb != "plug") || unit < 0 || unit >= sim.unit_count())
        return "error unknown command: " + line;
    // sim.unplug only asks; the simulator thread carries it out, so the answer waits up to
    // kUnplugGuardMs (10 s) for it to happen.
    if (verb == "unplug") {
        sim.unplug(unit);
        if (!sim.wait_unplugged(unit, kUnplugGuardMs))
            return "error unit " + std::to_string(unit) + " did not unplug";
        return "unplugged " + std::to_string(unit);
    }
    std::string error;
    // plug_back opens a new terminal, so the answer carries the path it has now, which may differ
    // from the one printed at start.
    if (!sim.plug_back(unit, &error))
        return "error " + error;
    return "plugged " + std::to_string(unit) + ": " + sim.device_path(unit);
}

// Commands from standard input until its end or a stop signal; the units run
// on the simulator's own thread meanwhile.
// The stop signals are blocked on entry; the wait unblocks them (wait_mask:
// the mask to wait with), so that one arriving between the check and the wait
// is not lost.
void control_loop(unitsim::UnitSimulator &sim, const sigset_t *wait_mask)
{
    // pending holds bytes read but not yet ended by a newline: a command split across reads is
    // completed by a later read, and a last line without a newline is never run.
    std::string pending;
    char buf[256];
    while (!g_stop_signal) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        // Sleeps until a command comes; a stop signal ends the wait (EINTR).
#if defined(__linux__)
        const int ready = ppoll(&fd, 1, nullptr, wait_mask);
#else
        // The same done by hand: the saved mask is installed for the wait and SIGINT and SIGTERM
        // are blocked again afterwards.
        pthread_sigmask(SIG_SETMASK, wait_mask, nullptr);
        const int ready = poll(&fd, 1, -1);
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
#endif
        // EINTR goes back to the loop test, which now sees g_stop_signal set by the handler; any
        // other poll error ends the loop, as do end of input and read errors (n <= 0).
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        pending.append(buf, static_cast<size_t>(n));
        // Every complete line is answered in order and empty lines get no answer; the flush lets a
        // process reading through a pipe see each answer at once.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.empty())
                continue;
            std::printf("%s\n", control_command(sim, line).c_str());
            std::fflush(stdout);
        }
    }
}

// The handler is installed without SA_RESTART, so an interrupted wait fails with EINTR, which
// control_loop relies on. SIGPIPE is ignored so writing to a closed reader gives an error rather
// than ending the process.
void install_signals()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char **argv)
{
    // Exit status: 0 after help or a normal run, 2 for bad arguments, 1 when a unit, link or
    // output file cannot be set up.
    Options opt;
    const int parsed = parse_args(argc, argv, &opt);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;

    unitsim::UnitSimulator sim;
    std::vector<std::string> paths;
    // Units are added in command-line order, each printing "unit N: PATH"; stdout is flushed after
    // the loop so a reader on a pipe gets all lines.
    for (size_t i = 0; i < opt.units.size(); ++i) {
        std::string error;
        const int index = sim.add_unit(opt.units[i], &error);
        if (index < 0) {
            std::fprintf(stderr, "brevantse-unitsim: unit %zu: %s\n", i, error.c_str());
            return 1;
        }
        paths.push_back(sim.device_path(index));
        std::printf("unit %d: %s\n", index, paths.back().c_str());
        if (!opt.link_dir.empty()
            && !sim.set_link(index, opt.link_dir + "/unit" + std::to_string(index), &error)) {
            std::fprintf(stderr, "brevantse-unitsim: unit %zu: %s\n", i, error.c_str());
            return 1;
        }
    }
    std::fflush(stdout);
    // The paths file is written only once every unit exists, so its appearance tells a waiting
    // reader all terminals are open.
    if (!opt.paths_file.empty() && !write_paths(opt.paths_file, paths)) {
        std::fprintf(stderr, "brevantse-unitsim: cannot write %s\n", opt.paths_file.c_str());
        return 1;
    }
    if (opt.verbose)
        sim.set_trace(print_entry);
    // With --control standard input carries commands and its end already stops control_loop, so
    // the simulator does not also watch it.
    if (opt.exit_on_eof && !opt.control)
        sim.set_stop_on_eof(STDIN_FILENO);
    sim.set_paced(opt.paced);

    // g_sim is set before the handlers are installed, so any signal they catch finds the
    // simulator.
    g_sim = &sim;
    install_signals();
    if (opt.control) {
        // The stop signals reach this thread only, so that they end its wait
        // for a command: the simulator's thread starts with them blocked.
        sigset_t stops, before;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        // Blocking before start() makes the simulator thread inherit the blocked mask, so stop
        // signals reach this thread only; before keeps the old mask to wait with and to restore.
        pthread_sigmask(SIG_BLOCK, &stops, &before);
        std::string error;
        const bool started = sim.start(&error);
        if (!started) {
            std::fprintf(stderr, "brevantse-unitsim: %s\n", error.c_str());
            return 1;
        }
        control_loop(sim, &before);
        // Restoring the mask delivers any stop signal still pending; the simulator is then stopped
        // either way.
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        sim.stop();
    } else {
        sim.run();
    }
    // The handler must not touch the simulator from here on; stats and wire files are written also
    // after a signal stop.
    g_sim = nullptr;
    if (!opt.stats_file.empty() && !write_stats(opt.stats_file, sim)) {
        std::fprintf(stderr, "brevantse-unitsim: cannot write %s\n", opt.stats_file.c_str());
        return 1;
    }
    if (!opt.wire_file.empty() && !write_wire(opt.wire_file, sim)) {
        std::fprintf(stderr, "brevantse-unitsim: cannot write %s\n", opt.wire_file.c_str());
        return 1;
    }
    return 0;
}
