// RTX images: SPIHEX lines (spihex_data_parse) and the RTX region walk, first
// in its computing pass and then in its writing pass as the upgrade runs
// them. Both passes find the same regions, regions stay within their limit
// and every write request packs into a sound flash-loader packet.
#include "fuzz_common.h"
#include "upgrade/rtxregions.h"

#include <QBuffer>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray text(reinterpret_cast<const char *>(data), static_cast<int>(size));

    // Each line on its own, as the walk hands it over (zero-terminated).
    for (const QByteArray &line : text.split('\n')) {
        QByteArray z = line.left(rtx::kMaxLineChars - 1) + '\n';
        st_hex_record rec{};
        if (spihex_data_parse(reinterpret_cast<const unsigned char *>(z.constData()), &rec))
            FUZZ_CHECK(rec.len <= kSpihexMaxDataBytes && rec.type <= kSpihexMaxType);
    }

    auto calc = std::make_unique<RtxRegionWalk>();
    calc->reset(EM_RTX_CALC_EVENT);
    QBuffer buffer(&text);
    buffer.open(QIODevice::ReadOnly);
    const bool calcOk = calc->walkFile(&buffer);
    FUZZ_CHECK(calc->regionCount() >= 0 && calc->regionCount() <= rtx::kMaxRegions);
    if (!calcOk)
        return 0;
    FUZZ_CHECK(calc->finished());
    for (int i = 0; i < calc->regionCount(); ++i)
        FUZZ_CHECK(calc->region(i).start <= calc->region(i).end);
    const QVector<uint32_t> erase = calc->eraseAddresses();
    FUZZ_CHECK(calc->regionCount() == 0 || !erase.isEmpty());

    auto write = std::make_unique<RtxRegionWalk>();
    write->reset(EM_RTX_WRITE_EVENT);
    int requests = 0;
    write->setExchange([&](_cv_avd_send_packet_t &req, _cv_avd_recv_packet_t &cfm) {
        const QByteArray wire = flashloader::pack(&req);
        FUZZ_CHECK(!wire.isEmpty());
        FUZZ_CHECK(req.len <= flashloader::kMaxRequestPayloadBytes);
        ++requests;
        std::memset(&cfm, 0, sizeof(cfm));
        cfm.len = flashloader::kWriteCfmStatusIndex + 1;
        cfm.payload[0] = flashloader::WriteCfm;
        cfm.payload[flashloader::kWriteCfmStatusIndex] = flashloader::kCfmStatusOk;
        return true;
    });
    buffer.seek(0);
    FUZZ_CHECK(write->walkFile(&buffer));
    FUZZ_CHECK(write->regionCount() == calc->regionCount());
    // The computing pass sends nothing and so has no CRC; the regions agree.
    for (int i = 0; i < calc->regionCount(); ++i) {
        FUZZ_CHECK(write->region(i).start == calc->region(i).start);
        FUZZ_CHECK(write->region(i).end == calc->region(i).end);
    }
    return 0;
}
