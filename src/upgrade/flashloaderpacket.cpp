#include "upgrade/flashloaderpacket.h"

#include "transport/checksum.h"

#include <cstring>

namespace flashloader {
namespace {
constexpr int kWriteConfigZeroBytes = 11;
constexpr uint8_t kWriteConfigTail[] = {0x60, 0x03};
constexpr uint8_t kReadProprietaryDataArgument = 0x00;
constexpr uint16_t kEraseRequestLen = 7;          // primitive, u32 address, u16 count
constexpr uint16_t kCrcRequestLen = 9;            // primitive, u32 address, u32 length
constexpr int kCrcFieldBytes = 4;

uint16_t getU16(const uint8_t *at)
{
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

void start(_cv_avd_send_packet_t *p, uint8_t primitive, uint16_t len)
{
    p->head = kPacketHead;
    p->len = len;
    p->payload[0] = primitive;
}
} // namespace

uint16_t crc16(const uint8_t *data, size_t len)
{
    return len == 0 ? 0 : checksum::crc16_xmodem(data, len);
}

uint8_t crcXor(uint8_t init, const uint8_t *data, size_t len)
{
    return checksum::xor8(init, data, len);
}

void putU16(uint8_t *at, uint16_t v)
{
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

void putU32(uint8_t *at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getU32(const uint8_t *at)
{
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

QByteArray pack(_cv_avd_send_packet_t *p, QString *error)
{
    if (!p || p->len == 0 || p->len > kMaxRequestPayloadBytes) {
        if (error)
            *error = QStringLiteral("err len");
        return QByteArray();
    }
    p->crc = crc16(p->payload, p->len);
    QByteArray out;
    out.reserve(p->len + kPacketOverheadBytes);
    uint8_t header[kHeaderBytes] = {p->head, 0, 0};
    putU16(header + 1, p->len);
    uint8_t crc[kCrcBytes];
    putU16(crc, p->crc);
    out.append(reinterpret_cast<const char *>(header), kHeaderBytes);
    out.append(reinterpret_cast<const char *>(p->payload), p->len);
    out.append(reinterpret_cast<const char *>(crc), kCrcBytes);
    return out;
}

bool unpack(const char *buf, unsigned int len, _cv_avd_recv_packet_t *p)
{
    if (!buf || !p)
        return false;
    const auto *b = reinterpret_cast<const uint8_t *>(buf);
    unsigned int i = 0;
    while (i < len) {
        if (b[i] != kPacketHead) {
            ++i;
            continue;
        }
        // A candidate that is not complete yet may be a stray 'F' (line
        // noise, a partial echo) in front of a complete packet: keep looking.
        if (len - i < static_cast<unsigned int>(kHeaderBytes)) {
            ++i;
            continue;
        }
        const uint16_t plen = getU16(b + i + 1);
        // A zero length carries no primitive and cannot be a confirmation;
        // an oversized one does not fit the buffer. Both are noise: look for
        // the next 'F' (one behind this one, so a packet that starts inside
        // the skipped bytes is still found).
        if (plen == 0 || plen > kMaxConfirmPayloadBytes) {
            ++i;
            continue;
        }
        if (len - i < static_cast<unsigned int>(kPacketOverheadBytes + plen)) {
            ++i;
            continue;
        }
        const uint8_t *payload = b + i + kHeaderBytes;
        const uint16_t crc = getU16(payload + plen);
        if (crc != crc16(payload, plen)) {
            ++i;                                  // corrupted: keep searching
            continue;
        }
        p->head = kPacketHead;
        p->len = plen;
        std::memcpy(p->payload, payload, plen);
        p->crc = crc;
        return true;
    }
    return false;
}

ConfirmCollector::Result ConfirmCollector::append(const char *data, int len, _cv_avd_recv_packet_t *p)
{
    // A packet that starts further back than this would be complete already
    // and was found unsound; dropping those bytes loses nothing.
    constexpr int kKeepBytes = kMaxConfirmPayloadBytes + kPacketOverheadBytes - 1;
    if (data && len > 0)
        m_buffer.append(data, len);
    if (unpack(m_buffer.constData(), static_cast<unsigned int>(m_buffer.size()), p)) {
        m_buffer.clear();
        return p->payload[0] == m_primitive ? Matched : WrongPrimitive;
    }
    if (m_buffer.size() > kKeepBytes)
        m_buffer.remove(0, m_buffer.size() - kKeepBytes);
    return Incomplete;
}

void fillReadSwVersion(_cv_avd_send_packet_t *p)
{
    start(p, ReadSwVersionReq, 1);
}

void fillWriteConfig(_cv_avd_send_packet_t *p)
{
    start(p, WriteConfigReq, 1 + kWriteConfigZeroBytes + sizeof kWriteConfigTail);
    std::memset(p->payload + 1, 0, kWriteConfigZeroBytes);
    std::memcpy(p->payload + 1 + kWriteConfigZeroBytes, kWriteConfigTail, sizeof kWriteConfigTail);
}

void fillReadProprietaryData(_cv_avd_send_packet_t *p)
{
    start(p, ReadProprietaryDataReq, 2);
    p->payload[1] = kReadProprietaryDataArgument;
}

void fillErase(_cv_avd_send_packet_t *p, uint32_t address, uint16_t count)
{
    start(p, EraseReq, kEraseRequestLen);
    putU32(p->payload + 1, address);
    putU16(p->payload + 5, count);
}

void fillCrc(_cv_avd_send_packet_t *p, uint32_t address, uint32_t length)
{
    start(p, CrcReq, kCrcRequestLen);
    putU32(p->payload + 1, address);
    putU32(p->payload + 5, length);
}

bool confirmStatusOk(const _cv_avd_recv_packet_t &cfm, int index)
{
    return index >= 0 && index < cfm.len && cfm.payload[index] == kCfmStatusOk;
}

bool confirmCrc(const _cv_avd_recv_packet_t &cfm, uint32_t *crc)
{
    if (!crc || cfm.len < kCrcCfmValueIndex + kCrcFieldBytes)
        return false;
    *crc = getU32(cfm.payload + kCrcCfmValueIndex);
    return true;
}

} // namespace flashloader
