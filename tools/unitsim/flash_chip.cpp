/*
 * Simulates a radio chip's serial boot path and the flash loader behind it. receive_byte walks a
 * stage machine from the boot ROM through the preloader download, a baud change and the
 * flash-loader download, and then feeds framed requests through parse_packets to on_request. Flash
 * is held sparsely in pages that are created on first write, and bytes that were never written
 * read as erased. Replies queue in m_output with the baud they go out at, and the time the flash
 * work would take builds up in m_busy_us; callers collect both with take_output and take_busy_us.
 * Configured faults alter the answers, and a CRC confirmation can reboot the chip into its boot
 * ROM.
 */
#include "flash_chip.h"

#include "chip_timing.h"

#include <algorithm>

#include "unit_config.h"
#include "wire_crc.h"
#include "wire_flashloader.h"

namespace unitsim {

namespace {
// Boot-ROM and preloader bytes.
enum BootByte : uint8_t {
    BootCmdSize = 0x01,       // preloader size, also start preloader
    BootAck = 0x06,           // size accepted; end of download from the program
    BootReady = 0x02,         // boot ROM announce, preloader started
    BootBaudCheck = 0x03,
    BootBaudOk = 0x04,
};

enum Primitive : uint8_t {
    ReadSwVersionReq = 0x0D,
    WriteConfigReq = 0x0F,
    WriteReq = 0x11,
    CrcReq = 0x13,
    EraseReq = 0x15,
    ReadProprietaryDataReq = 0x1F,
};

constexpr uint8_t kPacketHead = 0x46;      // 'F'
constexpr size_t kHeaderBytes = 3;
constexpr size_t kCrcBytes = 2;
// The largest request is a write: 7 header bytes plus 2048 data bytes gives 2055.
constexpr uint16_t kMaxRequestPayload = 2055;
constexpr size_t kEraseRequestLen = 7;
constexpr size_t kCrcRequestLen = 9;
constexpr size_t kWriteHeaderLen = 7;      // primitive, address, word count
constexpr size_t kMaxWriteData = 2048;
// The baud change takes effect only after the same known rate code arrives this many times in a
// row.
constexpr int kRateRepeats = 3;
constexpr uint8_t kStatusOk = 1;
constexpr uint8_t kStatusRefused = 0;
// Shifts the confirm code onto another primitive's code; for example, the write confirm 0x12 goes
// out as 0x14.
constexpr uint8_t kWrongPrimitiveOffset = 2;
// Erased flash reads as all ones. XORing a checksum with this value inverts every bit of it, which
// is how the wrong-XOR faults are made.
constexpr uint8_t kErased = 0xFF;
const uint8_t kSwVersion[] = {0x01, 0x00};
const uint8_t kProprietaryData[] = {0x00, 0x4B, 0x37, 0x32};

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void put32(std::vector<uint8_t> *out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Returns -1 both when the option is absent and when it does not parse, so -1 means the fault is
// off. A leading number is still accepted, so "12x" gives 12.
long number_option(const UnitConfig &config, const std::string &key, int base)
{
    const std::string text = config.option(key);
    if (text.empty())
        return -1;
    try {
        return std::stol(text, nullptr, base);
    } catch (...) {
        return -1;
    }
}
}  // namespace

FlashChipFaults parse_flash_chip_faults(const UnitConfig &config, const std::string &prefix)
{
    FlashChipFaults f;
    const std::string xor_fault = config.option(prefix + "wrong-xor");
    f.wrong_preloader_xor = xor_fault == "preloader";
    f.wrong_flashloader_xor = xor_fault == "flashloader";
    f.silent_primitive = static_cast<int>(number_option(config, prefix + "silent", 16));
    f.wrong_primitive = static_cast<int>(number_option(config, prefix + "wrong-primitive", 16));
    f.corrupt_primitive = static_cast<int>(number_option(config, prefix + "corrupt", 16));
    f.refuse_erase = number_option(config, prefix + "refuse-erase", 10);
    f.refuse_write = number_option(config, prefix + "refuse-write", 10);
    f.crc_differs = config.option(prefix + "crc-differs") == "1";
    f.unplug_after_writes = number_option(config, prefix + "unplug-after-writes", 10);
    f.no_boot_announce = config.option(prefix + "no-boot") == "1";
    return f;
}

// Without an erase_span, an erase clears one page's worth of bytes starting at the given address
// and ignores the count.
FlashChip::FlashChip(FlashChipConfig config) : m_config(std::move(config))
{
    if (!m_config.erase_span) {
        m_config.erase_span = [](uint32_t address, uint16_t) { return EraseSpan{address, kFlashPageBytes}; };
    }
}

uint8_t FlashChip::rate_code(int baud)
{
    return wire::flashloader::rate_code(baud);
}

int FlashChip::rate_of_code(uint8_t code)
{
    return wire::flashloader::rate_of_code(code);
}

// Restarts in the boot ROM at the boot baud and clears the unplugged state. The flash, the request
// log, the errors and the counters are kept. The announce byte is queued with hold set, so the
// caller can send it only once the line listens.
void FlashChip::power_on()
{
    m_stage = Stage::BootRom;
    m_baud = m_config.boot_baud;
    m_field.clear();
    m_packet.clear();
    m_rate_repeats = 0;
    m_unplug = false;
    ++m_boots;
    if (m_config.announce_boot && !m_config.faults.no_boot_announce)
        m_output.push_back(Output{{BootReady}, m_baud, true});
}

// Drops only the held output, such as an unsent boot announce. Replies that are already queued
// stay queued.
void FlashChip::power_off()
{
    m_stage = Stage::Off;
    m_field.clear();
    m_packet.clear();
    m_output.erase(std::remove_if(m_output.begin(), m_output.end(), [](const Output &o) { return o.hold; }),
                   m_output.end());
}

void FlashChip::reply(std::vector<uint8_t> bytes)
{
    m_output.push_back(Output{std::move(bytes), m_baud, false});
}

void FlashChip::error(const std::string &text)
{
    m_errors.push_back(text);
}

long FlashChip::take_busy_us()
{
    const long us = m_busy_us;
    m_busy_us = 0;
    return us;
}

std::vector<FlashChip::Output> FlashChip::take_output()
{
    std::vector<Output> out;
    out.swap(m_output);
    return out;
}

void FlashChip::receive(const std::vector<uint8_t> &bytes, int baud)
{
    for (uint8_t b : bytes)
        receive_byte(b, baud);
}

void FlashChip::receive_byte(uint8_t byte, int baud)
{
    // After a baud change, bytes at the old speed are ignored too, so every stage hears only
    // m_baud.
    if (m_stage == Stage::Off || m_unplug || baud != m_baud)
        return;   // not powered, gone, or garbage at this speed
    switch (m_stage) {
    case Stage::Off:
        break;
    case Stage::BootRom:
        if (byte == BootCmdSize) {
            m_field.clear();
            m_stage = Stage::PreloaderSize;
        }
        break;
    case Stage::PreloaderSize:
        m_field.push_back(byte);
        if (m_field.size() == 2) {
            // The preloader size is little-endian, so 0x00 0x02 means 512 bytes. A size of 0 skips
            // the image and waits directly for the end-of-download byte.
            m_expected = uint32_t(m_field[0]) | (uint32_t(m_field[1]) << 8);
            m_preloader.clear();
            m_xor = 0;
            reply({BootAck});
            m_stage = m_expected ? Stage::PreloaderImage : Stage::PreloaderEnd;
        }
        break;
    case Stage::PreloaderImage:
        m_preloader.push_back(byte);
        m_xor ^= byte;
        if (m_preloader.size() == m_expected) {
            reply({static_cast<uint8_t>(m_config.faults.wrong_preloader_xor ? m_xor ^ kErased : m_xor)});
            m_stage = Stage::PreloaderEnd;
        }
        break;
    case Stage::PreloaderEnd:
        // A wrong byte only logs an error; the stage waits for the ack.
        if (byte == BootAck)
            m_stage = Stage::PreloaderStart;
        else
            error("preloader: end of download expected");
        break;
    case Stage::PreloaderStart:
        if (byte == BootCmdSize) {
            reply({BootReady});
            m_rate_repeats = 0;
            m_stage = Stage::BaudChange;
        } else {
            error("preloader: start expected");
        }
        break;
    case Stage::BaudChange:
        // rate_of_code gives 0 for an unknown code. Such a byte breaks the run of repeats.
        if (rate_of_code(byte) == 0) {
            error("baud change: unknown rate code");
            m_rate_repeats = 0;
            break;
        }
        // Example: the codes A A B B B count 1 2 1 2 3, so the switch happens on the fifth byte.
        m_rate_repeats = byte == m_rate_code ? m_rate_repeats + 1 : 1;
        m_rate_code = byte;
        if (m_rate_repeats == kRateRepeats) {
            // The new speed applies at once, so the baud-check byte must already come at that
            // speed.
            m_baud = rate_of_code(byte);
            m_stage = Stage::BaudCheck;
        }
        break;
    case Stage::BaudCheck:
        if (byte == BootBaudCheck) {
            reply({BootBaudOk});
            m_field.clear();
            m_stage = Stage::FlashLoaderSize;
        } else {
            error("baud check expected");
        }
        break;
    case Stage::FlashLoaderSize:
        m_field.push_back(byte);
        if (m_field.size() == 2) {
            // Unlike the preloader size, this size is big-endian: 0x01 0x00 means 256 bytes. A
            // size of 0 is answered with checksum 0 straight away.
            m_expected = (uint32_t(m_field[0]) << 8) | m_field[1];
            m_flash_loader.clear();
            m_xor = 0;
            m_stage = Stage::FlashLoaderImage;
            if (m_expected == 0) {
                reply({0});
                m_stage = Stage::FlashLoader;
            }
        }
        break;
    case Stage::FlashLoaderImage:
        m_flash_loader.push_back(byte);
        m_xor ^= byte;
        if (m_flash_loader.size() == m_expected) {
            reply({static_cast<uint8_t>(m_config.faults.wrong_flashloader_xor ? m_xor ^ kErased : m_xor)});
            m_packet.clear();
            m_stage = Stage::FlashLoader;
        }
        break;
    case Stage::FlashLoader:
        on_packet_byte(byte);
        break;
    }
}

void FlashChip::on_packet_byte(uint8_t byte)
{
    m_packet.push_back(byte);
    parse_packets();
}

// Resynchronises by dropping one byte at a time on a wrong head byte, a bad length or a CRC
// mismatch, and returns to wait whenever a packet is incomplete. The loop also stops if a request
// moves the chip out of the FlashLoader stage.
void FlashChip::parse_packets()
{
    while (!m_packet.empty() && m_stage == Stage::FlashLoader) {
        if (m_packet[0] != kPacketHead) {
            error("flash loader: byte outside a packet");
            m_packet.erase(m_packet.begin());
            continue;
        }
        if (m_packet.size() < kHeaderBytes)
            return;
        // Example: the head bytes 0x46 0x09 0x00 announce a 9-byte payload, so the packet is 3 + 9
        // + 2 = 14 bytes.
        const uint16_t len = static_cast<uint16_t>(m_packet[1] | (m_packet[2] << 8));
        if (len == 0 || len > kMaxRequestPayload) {
            error("flash loader: bad packet length");
            m_packet.erase(m_packet.begin());
            continue;
        }
        const size_t total = kHeaderBytes + len + kCrcBytes;
        if (m_packet.size() < total)
            return;
        const uint8_t *payload = m_packet.data() + kHeaderBytes;
        // The trailing CRC-16/XMODEM is little-endian and covers the payload only, not the head or
        // length bytes.
        const uint16_t crc = static_cast<uint16_t>(payload[len] | (payload[len + 1] << 8));
        if (crc != wire::crc16_xmodem(payload, len)) {
            error("flash loader: packet CRC mismatch");
            m_packet.erase(m_packet.begin());
            continue;
        }
        const std::vector<uint8_t> request(payload, payload + len);
        m_packet.erase(m_packet.begin(), m_packet.begin() + static_cast<long>(total));
        on_request(request);
    }
}

// A setting of 0 refuses every operation, a positive N refuses only the Nth (counted from 1), and
// a negative setting refuses none.
bool FlashChip::refused(long setting, long index) const
{
    return setting == 0 || (setting > 0 && setting == index);
}

// The request last pushed by on_request is marked answered before any corruption is applied, so a
// corrupted confirm still counts as answered while a silenced one does not.
void FlashChip::confirm(uint8_t request, std::vector<uint8_t> payload)
{
    if (m_config.faults.silent_primitive == request)
        return;
    if (m_config.faults.wrong_primitive == request)
        payload[0] = static_cast<uint8_t>(payload[0] + kWrongPrimitiveOffset);
    if (!m_requests.empty())
        m_requests.back().answered = true;
    std::vector<uint8_t> packet = wire::flashloader::packet(payload, wire::flashloader::kMaxConfirmPayload);
    if (m_config.faults.corrupt_primitive == request) {
        packet[packet.size() - 2] ^= 0xFFu;   // the CRC, both bytes
        packet[packet.size() - 1] ^= 0xFFu;
    }
    reply(std::move(packet));
}

// Every well-formed packet is logged as a request, even when it is then rejected for its length.
// The payload is never empty because parse_packets rejects a length of 0. Unknown primitives get
// no confirm.
void FlashChip::on_request(const std::vector<uint8_t> &payload)
{
    Request r;
    r.primitive = payload[0];
    m_requests.push_back(r);
    Request *req = &m_requests.back();
    const uint8_t cfm = static_cast<uint8_t>(r.primitive + 1);
    switch (r.primitive) {
    case ReadSwVersionReq: {
        std::vector<uint8_t> p{cfm};
        p.insert(p.end(), std::begin(kSwVersion), std::end(kSwVersion));
        confirm(r.primitive, p);
        break;
    }
    case WriteConfigReq:
        confirm(r.primitive, {cfm, kStatusOk});
        break;
    case ReadProprietaryDataReq: {
        std::vector<uint8_t> p{cfm};
        p.insert(p.end(), std::begin(kProprietaryData), std::end(kProprietaryData));
        confirm(r.primitive, p);
        break;
    }
    case EraseReq:
        on_erase(payload, req);
        break;
    case WriteReq:
        on_write(payload, req);
        break;
    case CrcReq:
        on_crc(payload, req);
        break;
    default:
        error("flash loader: unknown primitive " + std::to_string(r.primitive));
        break;
    }
}

// Creates an all-erased page on first touch and returns a pointer to the addressed byte within it.
uint8_t *FlashChip::page(uint32_t address)
{
    const uint32_t base = address - address % kFlashPageBytes;
    auto it = m_flash.find(base);
    if (it == m_flash.end())
        it = m_flash.emplace(base, std::vector<uint8_t>(kFlashPageBytes, kErased)).first;
    return it->second.data() + (address - base);
}

// The payload is the primitive, a little-endian address and a 16-bit count. A refused erase still
// uses up an index and is confirmed with status 0.
void FlashChip::on_erase(const std::vector<uint8_t> &payload, Request *r)
{
    if (payload.size() != kEraseRequestLen) {
        error("erase: wrong length");
        return;
    }
    r->address = le32(payload.data() + 1);
    const auto count = static_cast<uint16_t>(payload[5] | (payload[6] << 8));
    r->length = count;
    const bool refuse = refused(m_config.faults.refuse_erase, ++m_erases);
    if (!refuse) {
        const EraseSpan span = m_config.erase_span(r->address, count);
        // With the AVD firmware span of 0x1F0000 bytes (31 blocks of 64 KiB), this adds 31 × 150
        // ms = 4.65 s.
        m_busy_us += erase_us(static_cast<long>(span.bytes));
        // Only pages that exist are cleared, since absent pages already read as erased. The 64-bit
        // counter keeps a span that ends at 2^32 from wrapping.
        for (uint64_t a = span.address; a < uint64_t(span.address) + span.bytes; ++a) {
            auto it = m_flash.find(static_cast<uint32_t>(a - a % kFlashPageBytes));
            if (it != m_flash.end())
                it->second[a % kFlashPageBytes] = kErased;
        }
    }
    std::vector<uint8_t> p{static_cast<uint8_t>(EraseReq + 1)};
    put32(&p, r->address);
    p.push_back(refuse ? kStatusRefused : kStatusOk);
    confirm(EraseReq, p);
}

void FlashChip::on_write(const std::vector<uint8_t> &payload, Request *r)
{
    // The payload is a 7-byte header (primitive, address, word count) followed by 0 to 2048 data
    // bytes.
    if (payload.size() < kWriteHeaderLen || payload.size() - kWriteHeaderLen > kMaxWriteData) {
        error("write: wrong length");
        return;
    }
    r->address = le32(payload.data() + 1);
    const auto words = static_cast<uint16_t>(payload[5] | (payload[6] << 8));
    const size_t data = payload.size() - kWriteHeaderLen;
    r->length = static_cast<uint32_t>(data);
    // An odd data length is allowed: 5 bytes with 3 words passes because 6 ≤ 6 and 7 ≥ 5. A
    // mismatch only logs an error and the write still goes ahead.
    if (size_t(words) * 2 > data + 1 || size_t(words) * 2 + 1 < data)
        error("write: word count does not match the data");
    const long index = ++m_writes;
    // From the Nth write on, the chip answers nothing, and m_unplug blocks every later byte until
    // power_on clears it.
    if (m_config.faults.unplug_after_writes > 0 && index >= m_config.faults.unplug_after_writes) {
        m_unplug = true;
        return;
    }
    const bool refuse = refused(m_config.faults.refuse_write, index);
    if (!refuse) {
        // Example: 2048 bytes at 3 us each add 6144 us.
        m_busy_us += static_cast<long>(data) * kFlashWriteUsPerByte;
        // Writing onto a byte that is not erased is logged, but the bytes are still ANDed in, so
        // the cell ends up as the AND of its old and new values.
        bool unerased = false;
        for (size_t i = 0; i < data; ++i) {
            uint8_t *cell = page(r->address + static_cast<uint32_t>(i));
            if (*cell != kErased)
                unerased = true;
            *cell &= payload[kWriteHeaderLen + i];   // programming clears bits only
        }
        if (unerased)
            error("write: flash not erased");
    }
    std::vector<uint8_t> p{static_cast<uint8_t>(WriteReq + 1)};
    put32(&p, r->address);
    // The word count is echoed as the raw bytes that were received.
    p.push_back(payload[5]);
    p.push_back(payload[6]);
    p.push_back(refuse ? kStatusRefused : kStatusOk);
    confirm(WriteReq, p);
}

void FlashChip::on_crc(const std::vector<uint8_t> &payload, Request *r)
{
    if (payload.size() != kCrcRequestLen) {
        error("crc: wrong length");
        return;
    }
    // The payload is the primitive, a 4-byte address and a 4-byte length. The CRC-32 counts bytes
    // that were never written as 0xFF.
    r->address = le32(payload.data() + 1);
    r->length = le32(payload.data() + 5);
    uint32_t crc = flash_crc(r->address, r->length);
    if (m_config.faults.crc_differs)
        crc ^= 1u;
    std::vector<uint8_t> p{static_cast<uint8_t>(CrcReq + 1)};
    put32(&p, r->address);
    put32(&p, r->length);
    put32(&p, crc);
    confirm(CrcReq, p);
    // The counter also rises when the confirm is silenced by a fault.
    ++m_crc_answers;
    // The confirm is queued before the reboot, so it keeps the flash-loader baud it was queued
    // with; the boot announce that follows goes out at the boot baud.
    if (m_config.reboot_after_crc)
        power_on();
}

// Copies page by page, with each chunk ending at a page boundary. A read that starts 16 bytes
// before a page end takes 16 bytes from that page and continues at the next page's start. Missing
// pages leave their bytes at 0xFF.
std::vector<uint8_t> FlashChip::read_flash(uint32_t address, uint32_t length) const
{
    std::vector<uint8_t> out(length, kErased);
    for (uint32_t i = 0; i < length;) {
        const uint32_t a = address + i;
        const uint32_t base = a - a % kFlashPageBytes;
        const uint32_t n = std::min(length - i, kFlashPageBytes - (a - base));
        const auto it = m_flash.find(base);
        if (it != m_flash.end())
            std::copy_n(it->second.begin() + (a - base), n, out.begin() + i);
        i += n;
    }
    return out;
}

uint32_t FlashChip::flash_crc(uint32_t address, uint32_t length) const
{
    const std::vector<uint8_t> bytes = read_flash(address, length);
    return wire::crc32_common(bytes.data(), bytes.size());
}

}  // namespace unitsim
