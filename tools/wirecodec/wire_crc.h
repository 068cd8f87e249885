#pragma once
// The checksums of the units' protocols, bit by bit (slow and plain on
// purpose: they are the reference the program's table-driven ones are held to).
#include "wire_bytes.h"

namespace wire {

// CRC-16/XMODEM: polynomial 0x1021, start 0x0000, MSB first, no final XOR
// (flash-loader packets of the AVD chip and the RTX module).
uint16_t crc16_xmodem(const uint8_t *data, size_t len);

// CRC-16/CCITT-FALSE: polynomial 0x1021, start 0xFFFF, MSB first, no final
// XOR (IAP frames of the 2.4 GHz device's boot loader).
uint16_t crc16_ccitt_false(const uint8_t *data, size_t len);

// Reflected CRC-32 (polynomial 0xEDB88320) as a running register: start at
// kCrc32Start, feed bytes, and apply the final inversion (crc32_finish) only
// where the protocol does.
constexpr uint32_t kCrc32Start = 0xFFFFFFFFu;
uint32_t crc32_feed(uint32_t reg, const uint8_t *data, size_t len);
uint32_t crc32_feed_fill(uint32_t reg, uint8_t value, size_t count);
inline uint32_t crc32_finish(uint32_t reg) { return reg ^ 0xFFFFFFFFu; }

// The common CRC-32 (start 0xFFFFFFFF, final inversion): what the AVD and
// RTX flash loaders answer to a CRC request; the program compares it with the
// complement of its running register.
uint32_t crc32_common(const uint8_t *data, size_t len);

// The IAP boot loader's CRC-32: start 0xFFFFFFFF, no final inversion.
uint32_t crc32_no_final(const uint8_t *data, size_t len);

}  // namespace wire
