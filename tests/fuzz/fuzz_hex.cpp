// AVD images: the streaming Intel-HEX parser, read in chunks of a size the
// input chooses, feeding the AVD request builder as programming does. Every
// request the builder hands out must pack into a sound flash-loader packet
// within the limits, and requests must not go backwards in flash.
#include "fuzz_common.h"
#include "upgrade/avdrequest.h"
#include "upgrade/hexparse.h"

#include <cstring>
#include <memory>

namespace {
class MemoryImage : public HexParse
{
public:
    QByteArray text;
    int chunk = 1;
    int pos = 0;
    bool open = false;
    AvdRequestBuilder builder;

    bool FileOpen() override
    {
        FUZZ_CHECK(!open);
        open = true;
        pos = 0;
        return true;
    }
    int FileRead(unsigned char *buf, int size) override
    {
        FUZZ_CHECK(open);
        const int n = qMin(qMin(size, chunk), text.size() - pos);
        std::memcpy(buf, text.constData() + pos, static_cast<size_t>(n));
        pos += n;
        return n;
    }
    void FileClose() override { open = false; }
    bool HexParseCallBack(int type, unsigned char *data, int len, unsigned int addr) override
    {
        if (type == CbParseFailed)
            return false;
        if (type == CbData)
            FUZZ_CHECK(len >= 0 && len <= 255 && (len == 0 || data != nullptr));
        return builder.HexParseCallBack(type, data, len, addr);
    }
};
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    auto image = std::make_unique<MemoryImage>();
    image->chunk = 1 + in.byte() % HexParse::kReadChunkBytes;
    const _CV_PROGRAM_TYPE_E types[] = {CV_PROGRAM_FIRMWARE, CV_PROGRAM_COLA, CV_PROGRAM_ATT};
    const _CV_PROGRAM_TYPE_E type = types[in.byte() % 3];
    const bool refuseSome = (in.byte() & 1) != 0;
    image->text = in.rest();

    uint32_t lastAddr = 0;
    bool any = false;
    int exchanges = 0;
    image->builder.setPortName(QStringLiteral("FUZZ"));
    image->builder.setExchange([&](_cv_avd_send_packet_t &req, _cv_avd_recv_packet_t &cfm) {
        const QByteArray wire = flashloader::pack(&req);
        FUZZ_CHECK(!wire.isEmpty());
        FUZZ_CHECK(wire.size() == req.len + flashloader::kPacketOverheadBytes);
        FUZZ_CHECK(req.payload[0] == flashloader::WriteReq);
        FUZZ_CHECK(req.len >= 7 && req.len <= flashloader::kMaxRequestPayloadBytes);
        const uint32_t addr = flashloader::getU32(req.payload + 1);
        FUZZ_CHECK(!any || addr >= lastAddr);
        lastAddr = addr;
        any = true;
        // Every third request is refused once when asked: the builder sends it again.
        const bool ok = !(refuseSome && (++exchanges % 3) == 0);
        std::memset(&cfm, 0, sizeof(cfm));
        cfm.len = flashloader::kWriteCfmStatusIndex + 1;
        cfm.payload[0] = flashloader::WriteCfm;
        cfm.payload[flashloader::kWriteCfmStatusIndex] = ok ? flashloader::kCfmStatusOk : 0;
        return true;
    });
    image->builder.reset(type);
    const bool parsed = image->DoParse();
    FUZZ_CHECK(!image->open);
    if (parsed) {
        uint32_t address = 0, length = 0;
        image->builder.crcRegion(&address, &length);
        FUZZ_CHECK(any);
    }

    // The check run over the same text agrees with the real walk when no
    // request is refused.
    if (!refuseSome) {
        QString why;
        const QString path = fuzz::app_dir() + QStringLiteral("/image.hex");
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            f.write(image->text);
            f.close();
            const bool sound = avd::checkImage(path, type, QStringLiteral("FUZZ"), &why);
            FUZZ_CHECK(sound == (parsed && !image->builder.tailIsOdd()));
        }
    }
    return 0;
}
