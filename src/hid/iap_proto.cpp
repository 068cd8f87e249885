/*
 * Seals outgoing IAP frames and checks incoming ones with a CRC-16 over every byte before the last
 * two, and wraps CRC-32 for the region check.
 */
#include "hid/iap_proto.h"

#include "transport/checksum.h"

void iap_frame_seal(uint8_t *frame, int len)
{
    frame[IAP_OFF_HEADER] = kIapHeader;
    iap_put16(frame + IAP_OFF_LEN, static_cast<uint16_t>(len));
    // Header and length are written first because the CRC covers them; for a 6-byte unlock frame
    // it covers bytes 0 to 3 and lands in bytes 4 and 5.
    const uint16_t crc = checksum::crc16_ccitt_false(frame, static_cast<size_t>(len - kIapCrcSize));
    iap_put16(frame + len - kIapCrcSize, crc);
}

bool iap_frame_crc_ok(const uint8_t *frame, int len)
{
    // Shorter than the shortest frame: nothing to check, and the CRC offset would fall before the
    // frame.
    if (len < kIapShortFrameLen)
        return false;
    const uint16_t crc = checksum::crc16_ccitt_false(frame, static_cast<size_t>(len - kIapCrcSize));
    return crc == iap_get16(frame + len - kIapCrcSize);
}

uint32_t iap_calculate_CRC32(const uint8_t *data, size_t len)
{
    return checksum::crc32_update(checksum::kCrc32Init, data, len);
}
