/*
 * Turns the comma-separated --unit items into a UnitConfig and lays the identity out as the
 * identification payload. parse_unit_items splits the text into key=value items and hands each to
 * apply_key, which checks and applies the keys it knows to identity, line speed or faults and
 * stores every other key in options for protocol handlers. UnitConfig::clear_faults later resets
 * the faults and prunes those options.
 */
#include "unit_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace unitsim {

namespace {

constexpr char kUnknownDevType[] = "unknown-dev";
constexpr char kHexPrefix[] = "hex:";

// Writes exactly size bytes: longer text is cut and shorter text is NUL-padded, so "H001" with
// size 16 gives four characters followed by twelve zero bytes.
void put_text(std::vector<uint8_t> &out, const std::string &text, int size)
{
    for (int i = 0; i < size; ++i)
        out.push_back(i < static_cast<int>(text.size()) ? static_cast<uint8_t>(text[static_cast<size_t>(i)]) : 0);
}

// With base 0, strtol also takes 0x hex and leading-zero octal, so "0x10" gives 16 and "010" gives
// 8; trailing characters, a range error or a value outside min..max fail and leave *out untouched.
bool parse_long(const std::string &text, long min, long max, long *out)
{
    if (text.empty())
        return false;
    // strtol sets errno only on a range error and never clears it, so it is zeroed first.
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parse_serial(const std::string &value, std::array<uint8_t, kSerialNumberSize> *sn)
{
    // Zeroing first makes a short text serial NUL-padded to 11 bytes and leaves no stale bytes
    // after a failed parse.
    sn->fill(0);
    // A value starting with "hex:" must carry exactly 22 hex digits, two per byte, in either case;
    // any other value is raw text of at most 11 bytes.
    if (value.compare(0, std::strlen(kHexPrefix), kHexPrefix) == 0) {
        const std::string hex = value.substr(std::strlen(kHexPrefix));
        if (hex.size() != 2 * kSerialNumberSize)
            return false;
        for (int i = 0; i < kSerialNumberSize; ++i) {
            const int hi = hex_digit(hex[static_cast<size_t>(2 * i)]);
            const int lo = hex_digit(hex[static_cast<size_t>(2 * i + 1)]);
            if (hi < 0 || lo < 0)
                return false;
            (*sn)[static_cast<size_t>(i)] = static_cast<uint8_t>(hi * 16 + lo);
        }
        return true;
    }
    if (value.size() > kSerialNumberSize)
        return false;
    std::memcpy(sn->data(), value.data(), value.size());
    return true;
}

// Each fault item switches on only its own flag, so several fault= items in one list combine.
bool apply_fault(const std::string &value, UnitConfig *c)
{
    if (value == "silent")
        c->faults.silent = true;
    else if (value == "bad-checksum")
        c->faults.bad_checksum = true;
    else if (value == "unknown-type")
        c->identity.dev_type = kUnknownDevType;
    else
        return false;
    return true;
}

// The limit is on bytes, matching the fixed 16-byte field that put_text writes.
bool apply_text(const std::string &key, const std::string &value, std::string *field, std::string *error)
{
    if (value.size() > kIdTextSize) {
        *error = key + ": at most 16 characters";
        return false;
    }
    *field = value;
    return true;
}

// Any key not checked here is accepted unchecked into options; a repeated key overwrites the
// earlier value.
bool apply_key(const std::string &key, const std::string &value, UnitConfig *c, std::string *error)
{
    long n = 0;
    if (key == "type")
        return apply_text(key, value, &c->identity.dev_type, error);
    if (key == "mcu")
        return apply_text(key, value, &c->identity.mcu_ver, error);
    if (key == "hd")
        return apply_text(key, value, &c->identity.hd_ver, error);
    if (key == "avd")
        return apply_text(key, value, &c->identity.avd_ver, error);
    if (key == "sn") {
        if (parse_serial(value, &c->identity.sn))
            return true;
        *error = "sn: up to 11 characters, or hex: followed by 22 hex digits";
        return false;
    }
    if (key == "role" || key == "rtx") {
        if (!parse_long(value, 0, 255, &n)) {
            *error = key + ": a byte value 0..255";
            return false;
        }
        (key == "role" ? c->identity.role : c->identity.rtx) = static_cast<uint8_t>(n);
        return true;
    }
    if (key == "baud") {
        if (!parse_long(value, 1, 4000000, &n)) {
            *error = "baud: a positive rate";
            return false;
        }
        c->line_baud = static_cast<int>(n);
        return true;
    }
    if (key == "fault") {
        if (apply_fault(value, c))
            return true;
        *error = "fault: silent, bad-checksum or unknown-type";
        return false;
    }
    if (key == "unplug-after") {
        // 0 is allowed: with the check in UnitModel::receive it makes the unit drop off at the
        // very first byte.
        if (!parse_long(value, 0, 1L << 30, &n)) {
            *error = "unplug-after: a byte count";
            return false;
        }
        c->faults.unplug_after_bytes = n;
        return true;
    }
    c->options[key] = value;
    return true;
}

}  // namespace

std::vector<uint8_t> UnitIdentity::id_payload() const
{
    std::vector<uint8_t> out;
    out.reserve(kIdPayloadSize);
    put_text(out, dev_type, kIdTextSize);
    put_text(out, mcu_ver, kIdTextSize);
    put_text(out, hd_ver, kIdTextSize);
    put_text(out, avd_ver, kIdTextSize);
    out.insert(out.end(), sn.begin(), sn.end());
    out.push_back(role);
    out.push_back(rtx);
    return out;
}

// Only the four listed keys survive; every other option is erased, protocol fault keys among them,
// and faults returns to its defaults with unplug_after_bytes back at -1.
void UnitConfig::clear_faults()
{
    // Keys that describe the unit rather than a fault.
    static const char *const kKept[] = {"new-mcu", "new-avd", "avd-new", "country"};
    faults = UnitFaults();
    for (auto it = options.begin(); it != options.end();) {
        bool kept = false;
        for (const char *key : kKept)
            kept = kept || it->first == key;
        it = kept ? std::next(it) : options.erase(it);
    }
}

std::string UnitConfig::option(const std::string &key, const std::string &fallback) const
{
    const auto it = options.find(key);
    return it == options.end() ? fallback : it->second;
}

bool parse_unit_items(const std::string &items, UnitConfig *config, std::string *error)
{
    size_t pos = 0;
    // The <= lets the loop visit a trailing empty item: for "a=1," the last pass sees an empty
    // item, skips it and pos passes the end; items empty from ",," are skipped the same way.
    while (pos <= items.size()) {
        size_t comma = items.find(',', pos);
        if (comma == std::string::npos)
            comma = items.size();
        const std::string item = items.substr(pos, comma - pos);
        pos = comma + 1;
        if (item.empty())
            continue;
        // The first '=' splits key from value, so the value may itself contain '=' or be empty,
        // but the key may not.
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "expected key=value, got \"" + item + "\"";
            return false;
        }
        // Items before a failing one have already been written into config.
        if (!apply_key(item.substr(0, eq), item.substr(eq + 1), config, error))
            return false;
    }
    return true;
}

const char *unit_spec_help()
{
    // The defaults named in this text repeat those of UnitIdentity and kDefaultLineBaud and must
    // change with them.
    return "  ITEMS is a comma-separated list of key=value (all optional):\n"
           "    type=TEXT          device type text, at most 16 characters (default k3720-BS)\n"
           "    mcu=TEXT           MCU version text (default v1.0.0.0)\n"
           "    hd=TEXT            hardware version text (default H001)\n"
           "    avd=TEXT           AVD version text (default v1.0.0)\n"
           "    sn=TEXT|hex:HEX    serial number, 11 bytes (text is NUL-padded)\n"
           "    role=N, rtx=N      role byte and RTX byte of the answer (default 0, 0)\n"
           "    baud=N             the unit's own line speed (default 115200); bytes the\n"
           "                       program sends at any other speed are lost as garbage\n"
           "    fault=silent       never answer\n"
           "    fault=bad-checksum answer with a corrupted checksum byte\n"
           "    fault=unknown-type report the device type \"unknown-dev\"\n"
           "    unplug-after=N     close the pseudo-terminal once N bytes were received\n"
           "    keep-version=1     accept every burn but keep reporting the old versions\n"
           "                       (new-mcu, new-avd and avd-new are then ignored)\n"
           "    no-return=1        after a completed burn answer no identification any more,\n"
           "                       as a unit that does not come back from its restart\n"
           "    other keys         passed to the protocol handlers as options\n";
}

}  // namespace unitsim
