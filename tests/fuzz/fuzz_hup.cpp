// HUP unpacker fed byte by byte, as the serial sessions feed it. Every frame
// it reports must hold a payload within the limit and must come back whole
// when packed again and fed to a fresh unpacker.
#include "fuzz_common.h"
#include "transport/hup.h"

#include <cstring>
#include <memory>

namespace {
struct Frame {
    char cmd = 0;
    unsigned short len = 0;
};

// Feeds bytes to unpacker; calls onFrame(cmd, payload, len) per frame.
template <typename F> void feed(Hup &unpacker, databuf &payload, const char *bytes, size_t n, F onFrame)
{
    for (size_t i = 0; i < n; ++i) {
        char cmd = 0;
        unsigned short len = 0;
        const int r = unpacker.hup_unpack(bytes[i], &cmd, &payload, &len);
        FUZZ_CHECK(r >= Hup::UnpackFrameStart && r <= Hup::UnpackError);
        if (r == Hup::UnpackFrame)
            onFrame(cmd, len, i + 1 == n);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the side: the PC hears AA DD, a unit BB DD.
    const bool pcSide = (data[0] & 1) != 0;
    auto rx = std::make_unique<Hup>(pcSide);
    auto tx = std::make_unique<Hup>(!pcSide);
    auto again = std::make_unique<Hup>(pcSide);
    auto payload = std::make_unique<databuf>();
    auto payload2 = std::make_unique<databuf>();
    auto frame = std::make_unique<packegebuf>();
    feed(*rx, *payload, reinterpret_cast<const char *>(data + 1), size - 1,
         [&](char cmd, unsigned short len, bool) {
             FUZZ_CHECK(len <= HUP_MAX_PAYLOAD);
             const int n = tx->hup_pack(cmd, payload->buf, len, frame.get());
             FUZZ_CHECK(n == len + HUP_OVERHEAD);
             int frames = 0;
             feed(*again, *payload2, frame->buf, static_cast<size_t>(n),
                  [&](char cmd2, unsigned short len2, bool last) {
                      ++frames;
                      FUZZ_CHECK(last);
                      FUZZ_CHECK(cmd2 == cmd && len2 == len);
                      FUZZ_CHECK(std::memcmp(payload2->buf, payload->buf, len) == 0);
                  });
             FUZZ_CHECK(frames == 1);
         });
    return 0;
}
