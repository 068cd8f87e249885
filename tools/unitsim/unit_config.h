#pragma once
// What one simulated unit is: its identity (the answer to the identification
// command), the faults it should show, and free-form options that protocol
// handlers read for themselves.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace unitsim {

constexpr int kIdTextSize = 16;         // each version/type text field
constexpr int kSerialNumberSize = 11;
constexpr int kIdPayloadSize = 4 * kIdTextSize + kSerialNumberSize + 2;  // 77
constexpr int kDefaultLineBaud = 115200;

struct UnitIdentity {
    std::string dev_type = "k3720-BS";
    std::string mcu_ver = "v1.0.0.0";
    std::string hd_ver = "H001";
    std::string avd_ver = "v1.0.0";
    std::array<uint8_t, kSerialNumberSize> sn{{'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1'}};
    uint8_t role = 0;
    uint8_t rtx = 0;

    // The 77-byte payload of the identification answer: four NUL-padded
    // 16-byte texts, the serial number, the role byte and the RTX byte.
    std::vector<uint8_t> id_payload() const;
};

struct UnitFaults {
    bool silent = false;          // reads everything, answers nothing
    bool bad_checksum = false;    // every answer frame carries a wrong checksum
    long unplug_after_bytes = -1; // close the pseudo-terminal when this many bytes arrived (-1: never)
};

struct UnitConfig {
    UnitIdentity identity;
    UnitFaults faults;
    int line_baud = kDefaultLineBaud;  // the unit's own UART speed at power-up
    // A burn completed: the unit restarted with what it was sent. With the
    // option no-return=1 it then answers no identification any more.
    bool burn_completed = false;
    // Keys the core does not know, for protocol handlers ("key=value" on the command line).
    std::map<std::string, std::string> options;

    std::string option(const std::string &key, const std::string &fallback = std::string()) const;
    // Switches every fault off (UnitFaults and the fault keys of the
    // protocols); identity, line speed and the other options stay.
    void clear_faults();
};

// Parses "key=value,key=value,..." (see usage text of the program for the keys).
// Returns false and fills *error on bad input; config is then unspecified.
bool parse_unit_items(const std::string &items, UnitConfig *config, std::string *error);

// The part of the usage text that describes the unit keys.
const char *unit_spec_help();

}  // namespace unitsim
