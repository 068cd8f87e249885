// The 2.4 GHz boot loader's answers and HID input reports: a job is started
// on an image, then the input plays the device: input reports (report ID and
// frame bytes, as the receive thread passes them on) and runs of 10 ms ticks.
// Every frame the engine sends is sound (length field, CRC) and fits its
// report, every address stays inside the flash, and the job raises at most
// one event and sends nothing after it.
#include "fuzz_common.h"
#include "hid/hid_report.h"
#include "hid/iap.h"
#include "hid/iap_proto.h"

#include <memory>
#include <vector>

namespace {
int g_events = 0;
int g_sentAfterEvent = 0;
int g_sent = 0;

int send(const uint8_t *frame, int len)
{
    FUZZ_CHECK(len >= kIapShortFrameLen && len <= 0xFFFF);
    FUZZ_CHECK(frame[IAP_OFF_HEADER] == kIapHeader);
    FUZZ_CHECK(iap_get16(frame + IAP_OFF_LEN) == len);
    FUZZ_CHECK(iap_frame_crc_ok(frame, len));
    const uint8_t cmd = frame[IAP_OFF_CMD];
    if (cmd == IAP_CMD_ERASE || cmd == IAP_CMD_WRITE)
        FUZZ_CHECK(iap_get32(frame + IAP_OFF_ADDR) < kIapFlashEnd);
    if (g_events > 0)
        ++g_sentAfterEvent;
    ++g_sent;
    return len;
}

void event(int evt)
{
    FUZZ_CHECK(evt == IAP_EVT_OK || evt == IAP_EVT_CMD_RX_TIMEOUT || evt == IAP_EVT_CMD_ERROR);
    ++g_events;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::vector<uint8_t> image(0x1FC000, 0x5A);
    fuzz::Input in(data, size);
    g_events = g_sentAfterEvent = g_sent = 0;
    auto ctx = std::make_unique<_st_iap_ctx>();
    iap_init(ctx.get(), send, event);
    iap_set_image(ctx.get(), image.data(), image.size());
    // A region of up to 64 pages, sometimes reaching the end of the image.
    const uint32_t pages = 1 + in.byte() % 64;
    const bool atEnd = (in.byte() & 1) != 0;
    const uint32_t length = pages * kIapPageSize;
    const uint32_t base = atEnd ? static_cast<uint32_t>(image.size()) - length : 0x8000;
    const uint32_t start = base & ~(kIapSectorSize - 1);
    if (iap_start(ctx.get(), start, length, start) != 0)
        return 0;
    while (!in.empty()) {
        const uint8_t op = in.byte();
        if (op < 32) {
            for (int t = 0; t <= op; ++t)
                iap_timer_callback(ctx.get());
            continue;
        }
        // One input report: the receive thread hands on bytes 1..n-1.
        QByteArray report = in.bytes(1 + op % kHidReportSize);
        (void)hid_report_is_answer(reinterpret_cast<const uint8_t *>(report.constData()), report.size(),
                                   HID_CMD_IDENTIFY);
        if (report.size() > 1)
            iap_rx_callback(ctx.get(), reinterpret_cast<const uint8_t *>(report.constData()) + 1,
                            report.size() - 1);
    }
    // However the device behaved, the ticks end the job within its retries.
    for (int t = 0; t < (kIapCheckWaitTicks + 2) * (kIapRetries + 2) && iap_state(ctx.get()) != IAP_STATE_IDLE; ++t)
        iap_timer_callback(ctx.get());
    FUZZ_CHECK(iap_state(ctx.get()) == IAP_STATE_IDLE);
    FUZZ_CHECK(g_events == 1);
    FUZZ_CHECK(g_sentAfterEvent == 0);
    return 0;
}
