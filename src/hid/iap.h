#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

// Flash protocol of the 2.4 GHz device's boot loader: unlock, then per 4 KiB
// sector an erase and per 256-byte page one write burst, then a CRC check of
// the whole region and a reboot. Driven by received frames (iap_rx_callback)
// and a 10 ms tick (iap_timer_callback) from two threads; the context's lock
// serialises them and the worker that starts the job.

enum EM_IAP_STATE_t {
    IAP_STATE_IDLE = 0,
    IAP_STATE_UNLOCK = 1,
    IAP_STATE_ERASE = 2,
    IAP_STATE_WRITE = 4,
    IAP_STATE_CHECK = 5,
    IAP_STATE_REBOOT = 7,
};

enum EM_IAP_EVT_t {
    IAP_EVT_OK = 0,
    IAP_EVT_CMD_RX_TIMEOUT = 1,
    IAP_EVT_CMD_ERROR = 2,
};

enum EM_IAP_RESULT_t {
    IAP_RESULT_NONE = 0,
    IAP_RESULT_PASS = 1,
    IAP_RESULT_FAIL = 2,
};

constexpr int kIapWaitTicks = 10;        // 100 ms at the 10 ms tick
constexpr int kIapCheckWaitTicks = 250;  // 2.5 s: the device computes the CRC of the region
constexpr int kIapRetries = 3;
constexpr uint32_t kIapFlashEnd = 0x200000;
constexpr uint32_t kIapEraseLimit = 0x1FF001; // erase addresses from here on send nothing

typedef int (*iap_send_cb_t)(const uint8_t *frame, int len);
typedef void (*iap_event_cb_t)(int evt);

struct _st_iap_ctx {
    std::mutex lock;
    int state = IAP_STATE_IDLE;
    uint32_t img_offset = 0;
    uint32_t length = 0;
    uint32_t flash_base = 0;
    uint32_t position = 0;
    int wait_ticks = 0;
    int retries = 0;
    bool rx_busy = false;
    int result = IAP_RESULT_NONE;
    const uint8_t *image = nullptr;
    size_t image_size = 0;
    iap_send_cb_t send = nullptr;
    iap_event_cb_t event = nullptr;
    // Where the last job failed: the state it was in, the flash address of
    // its command and the device's status byte (kIapNoStatus: no answer came;
    // kIapCrcDiffers: the check answer's CRC differed).
    int failed_state = IAP_STATE_IDLE;
    uint32_t failed_address = 0;
    int failed_status = -1;
};

constexpr int kIapNoStatus = -1;
constexpr int kIapCrcDiffers = -2;

// The failure of the last job, read under the context's lock.
struct st_iap_failure
{
    int state = IAP_STATE_IDLE; // IAP_STATE_IDLE: nothing failed (or the job never started)
    uint32_t address = 0;
    int status = kIapNoStatus;
};
st_iap_failure iap_last_failure(_st_iap_ctx *ctx);

void iap_init(_st_iap_ctx *ctx, iap_send_cb_t send, iap_event_cb_t event);
// The buffer the programmed region is read from.
void iap_set_image(_st_iap_ctx *ctx, const uint8_t *image, size_t size);
// 0 when the job started (unlock sent), -1 when refused.
int iap_start(_st_iap_ctx *ctx, uint32_t img_offset, uint32_t length, uint32_t flash_base);
void iap_stop(_st_iap_ctx *ctx);
int iap_state(_st_iap_ctx *ctx);
// data: the frame bytes of one input report (after the report ID).
void iap_rx_callback(_st_iap_ctx *ctx, const uint8_t *data, int len);
void iap_timer_callback(_st_iap_ctx *ctx);
