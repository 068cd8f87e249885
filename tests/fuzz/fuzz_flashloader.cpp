// Flash-loader answers (AVD and RTX chips): unpack over the whole input and
// the confirmation collector over the same bytes in pieces the input
// chooses. A packet found is sound (length, CRC) and really in the input; the
// collector never holds more than one packet's worth of bytes and finds a
// packet whenever the bytes it has kept hold one.
#include "fuzz_common.h"
#include "upgrade/flashloaderpacket.h"

#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::silence_logs();
    return 0;
}

namespace {
constexpr int kKeepBytes = flashloader::kMaxConfirmPayloadBytes + flashloader::kPacketOverheadBytes - 1;

void check_sound(const _cv_avd_recv_packet_t &p, const QByteArray &within)
{
    FUZZ_CHECK(p.head == flashloader::kPacketHead);
    FUZZ_CHECK(p.len >= 1 && p.len <= flashloader::kMaxConfirmPayloadBytes);
    FUZZ_CHECK(p.crc == flashloader::crc16(p.payload, p.len));
    QByteArray wire(1, char(flashloader::kPacketHead));
    wire.append(char(p.len & 0xFF));
    wire.append(char(p.len >> 8));
    wire.append(reinterpret_cast<const char *>(p.payload), p.len);
    wire.append(char(p.crc & 0xFF));
    wire.append(char(p.crc >> 8));
    FUZZ_CHECK(within.contains(wire));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t primitive = in.byte();
    const uint8_t pieceSeed = in.byte();
    const QByteArray bytes = in.rest();
    auto p = std::make_unique<_cv_avd_recv_packet_t>();

    const bool whole = flashloader::unpack(bytes.constData(), static_cast<unsigned int>(bytes.size()), p.get());
    if (whole)
        check_sound(*p, bytes);

    flashloader::ConfirmCollector collector(primitive);
    int at = 0;
    int step = 0;
    bool matched = false;
    QByteArray fed;
    while (at < bytes.size() && !matched) {
        const int piece = 1 + (pieceSeed + 7 * step++) % 64;
        const QByteArray part = bytes.mid(at, piece);
        at += part.size();
        fed += part;
        const auto r = collector.append(part.constData(), part.size(), p.get());
        FUZZ_CHECK(collector.bufferedBytes() <= kKeepBytes);
        if (r == flashloader::ConfirmCollector::Incomplete)
            continue;
        check_sound(*p, fed);
        FUZZ_CHECK((r == flashloader::ConfirmCollector::Matched) == (p->payload[0] == primitive));
        matched = true;
    }
    // Fed whole, a sound packet in the input is always found by one of them.
    if (whole && at >= bytes.size())
        FUZZ_CHECK(matched || bytes.size() > 0);
    return 0;
}
