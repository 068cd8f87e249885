#pragma once
#include <cstddef>
#include <cstdint>

// Checksums shared by every protocol of the program. Each one lives here
// once; the protocol modules wrap them under the names they use.
namespace checksum {

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final
// XOR (flash-loader packets of the AVD chip and the RTX module).
uint16_t crc16_xmodem(const uint8_t *data, size_t len, uint16_t crc = 0);

// CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, no reflection,
// no final XOR (IAP frames of the 2.4 GHz device).
uint16_t crc16_ccitt_false(const uint8_t *data, size_t len, uint16_t crc = 0xFFFF);

// Reflected CRC-32 (polynomial 0xEDB88320), table driven. crc32_update runs
// the table over len bytes with no initial or final inversion, so callers can
// keep a running value and complement it only when they compare.
constexpr uint32_t kCrc32Init = 0xFFFFFFFFu;
uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t len);
// crc32_update over count bytes of the same value (erased-flash fill).
uint32_t crc32_update_fill(uint32_t crc, uint8_t value, size_t count);
// The common CRC-32 (initial 0xFFFFFFFF, final inversion).
uint32_t crc32(const uint8_t *data, size_t len);

// XOR of init and every byte.
uint8_t xor8(uint8_t init, const uint8_t *data, size_t len);

} // namespace checksum
