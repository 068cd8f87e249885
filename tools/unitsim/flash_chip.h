#pragma once
// A radio chip behind a unit's MCU, as its boot ROM, preloader and flash
// loader behave on the serial line; shared by the AVD and RTX protocol files.
// No pseudo-terminal and no HUP here: the protocol file feeds every byte the
// program sent together with the line speed it was sent at, and moves the
// chip's replies (take_output) to the unit.
//
// Sequence, one byte-level state machine (all bytes raw):
//   power_on()            boot ROM at boot_baud; announces 0x02 (held until
//                         the program listens at boot_baud) when configured
//   0x01 lo hi            preloader size (little-endian)        -> 0x06
//   <size bytes>          preloader image                       -> XOR of the image
//   0x06                  end of download                       (no answer)
//   0x01                  start preloader                       -> 0x02
//   c c c                 rate code three times: the chip listens at the new rate
//   0x03 (new rate)       baud check                            -> 0x04
//   hi lo                 flash-loader size (big-endian)        (no answer)
//   <size bytes>          flash-loader image                    -> XOR of the image
//   then flash-loader packets: 'F', u16 len (LE), payload, CRC-16/XMODEM (LE)
//     0x0D read SW version -> 0x0E     0x0F write config -> 0x10
//     0x1F proprietary data -> 0x20    0x15 erase -> 0x16 (status in byte 5)
//     0x11 write -> 0x12 (status in byte 7)
//     0x13 CRC -> 0x14 (CRC-32 of the flash range in bytes 9..12, LE)
// Bytes at another speed than the chip listens at are garbage to it and
// dropped. The flash starts erased (0xFF); writes clear bits only, as NOR
// flash does, so a write over unerased flash shows up in the CRC.
//
// Use (RTX as well as AVD):
//   FlashChipConfig cfg;                 // boot speed, announce, reboot, erase span
//   cfg.faults = parse_flash_chip_faults(unit.config(), "avd-");
//   FlashChip chip(cfg);
//   chip.power_on();
//   chip.receive(bytes, baud);           // from ProtocolHandler::on_raw_at
//   for (auto &o : chip.take_output()) o.hold ? unit.send_raw_when_listening(o.bytes, o.baud)
//                                             : unit.send_raw(o.bytes);
//   if (chip.unplug_requested()) unit.unplug();
//
// Faults (FlashChipFaults; option keys with the protocol's prefix, e.g. "avd-"):
//   wrong-xor=preloader|flashloader   the image check answers a wrong XOR
//   silent=HEX                        requests with this primitive get no confirmation
//   wrong-primitive=HEX               requests with this primitive are confirmed with another one
//   refuse-erase=N                    erase request N (1 = first, 0 = every) answers status 0
//   refuse-write=N                    write request N (1 = first, 0 = every) answers status 0
//   crc-differs=1                     CRC confirmations report a CRC one off the flash's
//   unplug-after-writes=N             the unit drops off the bus when write request N arrives
//   no-boot=1                         the boot ROM never announces itself
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace unitsim {

struct UnitConfig;

struct FlashChipFaults {
    bool wrong_preloader_xor = false;
    bool wrong_flashloader_xor = false;
    int silent_primitive = -1;
    int wrong_primitive = -1;
    int corrupt_primitive = -1;     // that request's confirmation carries a broken CRC
    long refuse_erase = -1;
    long refuse_write = -1;
    bool crc_differs = false;
    long unplug_after_writes = -1;
    bool no_boot_announce = false;
};

// Reads the fault keys above, each prefixed with prefix, from the unit's options.
FlashChipFaults parse_flash_chip_faults(const UnitConfig &config, const std::string &prefix);

// The flash range one erase request clears.
struct EraseSpan {
    uint32_t address = 0;
    uint32_t bytes = 0;
};

struct FlashChipConfig {
    int boot_baud = 19200;
    bool announce_boot = true;       // 0x02 when the boot ROM starts
    bool reboot_after_crc = false;   // back to the boot ROM after each CRC confirmation
    // Default: 4096 bytes at the request's address.
    std::function<EraseSpan(uint32_t address, uint16_t count)> erase_span;
    FlashChipFaults faults;
};

class FlashChip
{
public:
    enum class Stage {
        Off,               // not powered: the MCU has the line
        BootRom,           // waiting for the preloader size
        PreloaderSize,
        PreloaderImage,
        PreloaderEnd,      // waiting for end of download (0x06)
        PreloaderStart,    // waiting for start (0x01)
        BaudChange,        // waiting for the rate code three times
        BaudCheck,         // waiting for 0x03 at the new rate
        FlashLoaderSize,
        FlashLoaderImage,
        FlashLoader,       // packet layer
    };

    // A reply; hold = deliver only once the program listens at baud.
    struct Output {
        std::vector<uint8_t> bytes;
        int baud = 0;
        bool hold = false;
    };

    // What the flash loader was asked, in order (for tests).
    struct Request {
        uint8_t primitive = 0;
        uint32_t address = 0;
        uint32_t length = 0;     // erase count, write data bytes, CRC length
        bool answered = false;
    };

    explicit FlashChip(FlashChipConfig config = FlashChipConfig());

    static constexpr uint32_t kFlashPageBytes = 4096;

    // Power on in the boot ROM. A chip that had asked for an unplug is back
    // (its unit was plugged in again); its flash is as it was.
    void power_on();
    void power_off();
    // Faults as a test changed them on a running unit (counters stay).
    void set_faults(const FlashChipFaults &faults) { m_config.faults = faults; }
    // Takes over other's flash contents: the same chip in a new session.
    void take_flash_from(FlashChip &other) { m_flash.swap(other.m_flash); }
    Stage stage() const { return m_stage; }
    bool powered() const { return m_stage != Stage::Off; }
    // Waiting for its first boot-ROM command: bytes that are no command are
    // ignored (the MCU may be listening for its own frames then).
    bool idle_in_boot_rom() const { return m_stage == Stage::BootRom; }
    int listen_baud() const { return m_baud; }

    void receive(const std::vector<uint8_t> &bytes, int baud);
    void receive_byte(uint8_t byte, int baud);
    std::vector<Output> take_output();
    // Microseconds the flash was busy (erase, program) since the last call;
    // the replies of take_output() come after that time (chip_timing.h).
    long take_busy_us();
    bool unplug_requested() const { return m_unplug; }

    // Flash contents (0xFF where nothing was written).
    std::vector<uint8_t> read_flash(uint32_t address, uint32_t length) const;
    uint32_t flash_crc(uint32_t address, uint32_t length) const;

    const std::vector<uint8_t> &preloader() const { return m_preloader; }
    const std::vector<uint8_t> &flash_loader() const { return m_flash_loader; }
    const std::vector<Request> &requests() const { return m_requests; }
    // Protocol violations the chip saw.
    const std::vector<std::string> &errors() const { return m_errors; }
    int boots() const { return m_boots; }
    int crc_answers() const { return m_crc_answers; }

    // Rate code of the change command for a line speed, 0 when none.
    static uint8_t rate_code(int baud);
    static int rate_of_code(uint8_t code);

private:
    void reply(std::vector<uint8_t> bytes);
    void error(const std::string &text);
    void on_packet_byte(uint8_t byte);
    void parse_packets();
    void on_request(const std::vector<uint8_t> &payload);
    void confirm(uint8_t request, std::vector<uint8_t> payload);
    void on_erase(const std::vector<uint8_t> &payload, Request *r);
    void on_write(const std::vector<uint8_t> &payload, Request *r);
    void on_crc(const std::vector<uint8_t> &payload, Request *r);
    bool refused(long setting, long index) const;
    uint8_t *page(uint32_t address);

    FlashChipConfig m_config;
    Stage m_stage = Stage::Off;
    int m_baud = 0;
    std::vector<uint8_t> m_field;    // bytes of a multi-byte command so far
    uint32_t m_expected = 0;         // image bytes due
    uint8_t m_xor = 0;
    uint8_t m_rate_code = 0;
    int m_rate_repeats = 0;
    std::vector<uint8_t> m_preloader;
    std::vector<uint8_t> m_flash_loader;
    std::vector<uint8_t> m_packet;   // flash-loader bytes not yet parsed
    std::vector<Request> m_requests;
    std::vector<Output> m_output;
    std::vector<std::string> m_errors;
    std::map<uint32_t, std::vector<uint8_t>> m_flash;   // page address -> page
    long m_erases = 0;
    long m_busy_us = 0;
    long m_writes = 0;
    int m_boots = 0;
    int m_crc_answers = 0;
    bool m_unplug = false;
};

}  // namespace unitsim
