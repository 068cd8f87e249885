// brevantse-unitsim: plays headset units on pseudo-terminals so that the
// upgrade program can be tried and tested without hardware.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "unit_config.h"
#include "unit_simulator.h"

namespace {

unitsim::UnitSimulator *g_sim = nullptr;

extern "C" void on_stop_signal(int)
{
    if (g_sim)
        g_sim->request_stop();
}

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
                 "  --exit-on-stdin-eof    stop when standard input is closed\n"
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

struct Options {
    std::vector<unitsim::UnitConfig> units;
    std::string paths_file;
    std::string stats_file;
    bool exit_on_eof = false;
    bool verbose = false;
    bool paced = false;
};

// 0 go on, 1 done (help shown), 2 bad arguments
int parse_args(int argc, char **argv, Options *opt)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout);
            return 1;
        } else if (arg == "--unit" && has_value) {
            unitsim::UnitConfig config;
            std::string error;
            if (!unitsim::parse_unit_items(argv[++i], &config, &error)) {
                std::fprintf(stderr, "brevantse-unitsim: --unit %s: %s\n", argv[i], error.c_str());
                return 2;
            }
            opt->units.push_back(config);
        } else if (arg == "--paths-file" && has_value) {
            opt->paths_file = argv[++i];
        } else if (arg == "--stats-file" && has_value) {
            opt->stats_file = argv[++i];
        } else if (arg == "--exit-on-stdin-eof") {
            opt->exit_on_eof = true;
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
    const std::string partial = file + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        for (const auto &p : paths)
            out << p << '\n';
        out.flush();
        if (!out)
            return false;
    }
    return std::rename(partial.c_str(), file.c_str()) == 0;
}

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
    Options opt;
    const int parsed = parse_args(argc, argv, &opt);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;

    unitsim::UnitSimulator sim;
    std::vector<std::string> paths;
    for (size_t i = 0; i < opt.units.size(); ++i) {
        std::string error;
        const int index = sim.add_unit(opt.units[i], &error);
        if (index < 0) {
            std::fprintf(stderr, "brevantse-unitsim: unit %zu: %s\n", i, error.c_str());
            return 1;
        }
        paths.push_back(sim.device_path(index));
        std::printf("unit %d: %s\n", index, paths.back().c_str());
    }
    std::fflush(stdout);
    if (!opt.paths_file.empty() && !write_paths(opt.paths_file, paths)) {
        std::fprintf(stderr, "brevantse-unitsim: cannot write %s\n", opt.paths_file.c_str());
        return 1;
    }
    if (opt.verbose)
        sim.set_trace(print_entry);
    if (opt.exit_on_eof)
        sim.set_stop_on_eof(STDIN_FILENO);
    sim.set_paced(opt.paced);

    g_sim = &sim;
    install_signals();
    sim.run();
    g_sim = nullptr;
    if (!opt.stats_file.empty() && !write_stats(opt.stats_file, sim)) {
        std::fprintf(stderr, "brevantse-unitsim: cannot write %s\n", opt.stats_file.c_str());
        return 1;
    }
    return 0;
}
