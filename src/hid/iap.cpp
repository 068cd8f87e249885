/*
 * Runs in-application programming with a boot loader as a state machine: unlock, erase a sector,
 * write it page by page, erase again at each sector boundary, compare the region's CRC with the
 * local image, then reboot. iap_rx_callback advances the machine on each matching answer. A
 * periodic iap_timer_callback counts down waits, resends, and finally times out; both callbacks
 * share ctx under ctx->lock. Callers run iap_init and iap_set_image, then iap_start, then feed
 * received reports and timer ticks until an event arrives.
 */
#include "hid/iap.h"

#include "hid/iap_proto.h"

#include <QDebug>
#include <algorithm>

namespace {

constexpr int kNoEvent = -1;

int send_frame(_st_iap_ctx *ctx, uint8_t *frame, int len)
{
    iap_frame_seal(frame, len);
    // Send results are not checked; a lost frame shows up as a missing answer, which the timer
    // handles.
    return ctx->send ? ctx->send(frame, len) : -1;
}

void send_short(_st_iap_ctx *ctx, uint8_t cmd)
{
    uint8_t frame[kIapShortFrameLen] = {};
    frame[IAP_OFF_CMD] = cmd;
    send_frame(ctx, frame, sizeof(frame));
}

void send_erase(_st_iap_ctx *ctx)
{
    const uint32_t addr = ctx->flash_base + ctx->position;
    // Above the erase limit nothing is sent. The state stays ERASE and no answer can come, so the
    // timer spends the retries until it raises a time-out.
    if (addr >= kIapEraseLimit)
        return;
    qDebug("Erase @ 0x%08x\r\n", addr);
    uint8_t frame[kIapEraseFrameLen] = {};
    frame[IAP_OFF_CMD] = IAP_CMD_ERASE;
    iap_put32(frame + IAP_OFF_ADDR, addr);
    send_frame(ctx, frame, sizeof(frame));
    ctx->wait_ticks = kIapWaitTicks;
}

// One page as a burst of write frames of at most kIapPiece data bytes.
void send_page(_st_iap_ctx *ctx)
{
    if (ctx->flash_base + ctx->position > kIapFlashEnd)
        return;
    const uint32_t page = std::min(kIapPageSize, ctx->length - ctx->position);
    uint8_t frame[kIapPiece + kIapWriteOverhead];
    // Example: if a page held three pieces' worth of data plus a few bytes, the loop sends three
    // full pieces and one short one, each addressed at flash_base plus its own offset.
    for (uint32_t sent = 0; sent < page;) {
        const uint32_t n = std::min<uint32_t>(kIapPiece, page - sent);
        const uint32_t at = ctx->position + sent;
        std::fill(std::begin(frame), std::end(frame), 0);
        frame[IAP_OFF_CMD] = IAP_CMD_WRITE;
        iap_put32(frame + IAP_OFF_ADDR, ctx->flash_base + at);
        iap_put16(frame + IAP_OFF_WRITE_LEN, static_cast<uint16_t>(n));
        std::copy_n(ctx->image + ctx->img_offset + at, n, frame + IAP_OFF_WRITE_DATA);
        // The byte after the data stays 0: the boot loader does not read it.
        send_frame(ctx, frame, static_cast<int>(n) + kIapWriteOverhead);
        sent += n;
    }
    ctx->wait_ticks = kIapWaitTicks;
}

void send_check(_st_iap_ctx *ctx)
{
    qDebug("flash check from %08x, size %d \r\n", ctx->flash_base, static_cast<int>(ctx->length));
    uint8_t frame[kIapCheckFrameLen] = {};
    frame[IAP_OFF_CMD] = IAP_CMD_CHECK;
    iap_put32(frame + IAP_OFF_ADDR, ctx->flash_base);
    iap_put32(frame + IAP_OFF_CHECK_SIZE, ctx->length);
    send_frame(ctx, frame, sizeof(frame));
    ctx->wait_ticks = kIapCheckWaitTicks;
}

void send_reboot(_st_iap_ctx *ctx)
{
    qDebug("flash reboot\r\n");
    send_short(ctx, IAP_CMD_REBOOT);
    ctx->wait_ticks = kIapWaitTicks;
}

void send_unlock(_st_iap_ctx *ctx)
{
    qDebug("flash unlock\r\n");
    send_short(ctx, IAP_CMD_UNLOCK);
    ctx->wait_ticks = kIapWaitTicks;
}

// First send and resend of the current state's command. A page is not resent:
// the device answers a page only once, after its last piece.
void send_by_state(_st_iap_ctx *ctx, bool resend)
{
    switch (ctx->state) {
    case IAP_STATE_UNLOCK:
        send_unlock(ctx);
        break;
    case IAP_STATE_ERASE:
        send_erase(ctx);
        break;
    case IAP_STATE_WRITE:
        if (!resend)
            send_page(ctx);
        break;
    case IAP_STATE_CHECK:
        send_check(ctx);
        break;
    case IAP_STATE_REBOOT:
        send_reboot(ctx);
        break;
    default:
        break;
    }
}

// Maps the state to the command whose answer it waits for; idle and unknown states give -1, so no
// answer is accepted then.
int expected_command(int state)
{
    switch (state) {
    case IAP_STATE_UNLOCK: return IAP_CMD_UNLOCK;
    case IAP_STATE_ERASE: return IAP_CMD_ERASE;
    case IAP_STATE_WRITE: return IAP_CMD_WRITE;
    case IAP_STATE_CHECK: return IAP_CMD_CHECK;
    case IAP_STATE_REBOOT: return IAP_CMD_REBOOT;
    default: return -1;
    }
}

// Remembers where the job fails, before it goes idle.
void note_failure(_st_iap_ctx *ctx, int status)
{
    ctx->failed_state = ctx->state;
    // A check covers the whole region, so its failure is reported at the region's start rather
    // than at the last page position.
    ctx->failed_address = ctx->flash_base + (ctx->state == IAP_STATE_CHECK ? 0 : ctx->position);
    ctx->failed_status = status;
}

void enter(_st_iap_ctx *ctx, int state)
{
    ctx->state = state;
    send_by_state(ctx, false);
}

int on_check_answer(_st_iap_ctx *ctx, const uint8_t *data)
{
    // The device's CRC is compared with one computed here over the same image bytes, from
    // img_offset for length bytes.
    const uint32_t remote = iap_get32(data + IAP_OFF_ANS_CRC);
    const uint32_t local = iap_calculate_CRC32(ctx->image + ctx->img_offset, ctx->length);
    qDebug("Response CRC:%08x local_crc:%08x \r\n", remote, local);
    if (remote != local) {
        note_failure(ctx, kIapCrcDiffers);
        ctx->result = IAP_RESULT_FAIL;
        ctx->state = IAP_STATE_IDLE;
        return IAP_EVT_CMD_ERROR;
    }
    // The pass is stored now but reported only once the reboot is answered.
    ctx->result = IAP_RESULT_PASS;
    ctx->retries = kIapRetries;
    enter(ctx, IAP_STATE_REBOOT);
    return kNoEvent;
}

// Advances the state machine on a good answer; returns the event to raise.
int on_answer(_st_iap_ctx *ctx, const uint8_t *data)
{
    switch (ctx->state) {
    case IAP_STATE_UNLOCK:
        enter(ctx, IAP_STATE_ERASE);
        return kNoEvent;
    case IAP_STATE_ERASE:
        enter(ctx, IAP_STATE_WRITE);
        return kNoEvent;
    case IAP_STATE_WRITE:
        // Example: if a sector held four pages, the answers to pages 0 to 2 each lead to the next
        // page. The answer to page 3 puts position on a sector boundary, so an erase is sent
        // first. The answer to the last page leads to the check.
        ctx->position += kIapPageSize;
        if (ctx->position >= ctx->length)
            enter(ctx, IAP_STATE_CHECK);
        else if (ctx->position % kIapSectorSize != 0)
            enter(ctx, IAP_STATE_WRITE);
        else
            enter(ctx, IAP_STATE_ERASE);
        return kNoEvent;
    case IAP_STATE_CHECK:
        return on_check_answer(ctx, data);
    case IAP_STATE_REBOOT:
        ctx->state = IAP_STATE_IDLE;
        return ctx->result == IAP_RESULT_PASS ? IAP_EVT_OK : IAP_EVT_CMD_ERROR;
    default:
        return kNoEvent;
    }
}

// Only an answer to the command in flight counts; anything else (a stray or
// foreign report) is ignored rather than taken as progress.
bool is_expected_answer(const _st_iap_ctx *ctx, const uint8_t *data, int len)
{
    const int cmd = expected_command(ctx->state);
    // The status byte must lie inside the report before it is read, and a check answer must also
    // carry all four CRC bytes.
    if (cmd < 0 || len <= IAP_OFF_ANS_STATUS || data[IAP_OFF_CMD] != IAP_CMD_ANSWER
        || data[IAP_OFF_ANS_CMD] != cmd)
        return false;
    return cmd != IAP_CMD_CHECK || len >= IAP_OFF_ANS_CRC + 4;
}

void raise(_st_iap_ctx *ctx, int evt)
{
    // Called outside ctx->lock, so the event callback may call iap_state or iap_last_failure; the
    // non-recursive mutex must not be locked twice by one thread.
    if (evt != kNoEvent && ctx->event)
        ctx->event(evt);
}

} // namespace

void iap_init(_st_iap_ctx *ctx, iap_send_cb_t send, iap_event_cb_t event)
{
    // Clears progress and failure records but keeps the image set by iap_set_image.
    std::lock_guard<std::mutex> guard(ctx->lock);
    ctx->state = IAP_STATE_IDLE;
    ctx->img_offset = ctx->length = ctx->flash_base = ctx->position = 0;
    ctx->wait_ticks = ctx->retries = 0;
    ctx->rx_busy = false;
    ctx->result = IAP_RESULT_NONE;
    ctx->failed_state = IAP_STATE_IDLE;
    ctx->failed_address = 0;
    ctx->failed_status = kIapNoStatus;
    ctx->send = send;
    ctx->event = event;
}

void iap_set_image(_st_iap_ctx *ctx, const uint8_t *image, size_t size)
{
    std::lock_guard<std::mutex> guard(ctx->lock);
    ctx->image = image;
    ctx->image_size = size;
}

int iap_start(_st_iap_ctx *ctx, uint32_t img_offset, uint32_t length, uint32_t flash_base)
{
    std::lock_guard<std::mutex> guard(ctx->lock);
    if (flash_base % kIapSectorSize != 0) {
        qDebug("Invalid start address %08x!", flash_base);
        return -1;
    }
    if (ctx->state != IAP_STATE_IDLE) {
        qDebug("IAP is busy!");
        return -1;
    }
    // Every page is read whole from the image and written whole to the flash.
    const uint64_t end = static_cast<uint64_t>(img_offset) + length;
    if (length == 0 || length % kIapPageSize != 0 || ctx->image == nullptr || end > ctx->image_size
        || static_cast<uint64_t>(flash_base) + length > kIapFlashEnd) {
        qDebug("Invalid region: offset %08x, size %u, flash %08x", img_offset, length, flash_base);
        return -1;
    }
    ctx->img_offset = img_offset;
    ctx->length = length;
    ctx->flash_base = flash_base;
    ctx->position = 0;
    ctx->result = IAP_RESULT_NONE;
    ctx->retries = kIapRetries;
    enter(ctx, IAP_STATE_UNLOCK);
    return 0;
}

void iap_stop(_st_iap_ctx *ctx)
{
    std::lock_guard<std::mutex> guard(ctx->lock);
    // Only goes idle: no failure is noted and no event is raised. The timer and any later answers
    // are then ignored.
    ctx->state = IAP_STATE_IDLE;
}

st_iap_failure iap_last_failure(_st_iap_ctx *ctx)
{
    std::lock_guard<std::mutex> guard(ctx->lock);
    st_iap_failure f;
    f.state = ctx->failed_state;
    f.address = ctx->failed_address;
    f.status = ctx->failed_status;
    return f;
}

int iap_state(_st_iap_ctx *ctx)
{
    std::lock_guard<std::mutex> guard(ctx->lock);
    return ctx->state;
}

void iap_rx_callback(_st_iap_ctx *ctx, const uint8_t *data, int len)
{
    if (data == nullptr || len <= 0)
        return;
    int evt = kNoEvent;
    {
        std::lock_guard<std::mutex> guard(ctx->lock);
        if (ctx->rx_busy || !is_expected_answer(ctx, data, len))
            return;
        const uint8_t status = data[IAP_OFF_ANS_STATUS];
        if (status != kIapStatusOk) {
            qDebug("Command %08x, RET %02x\r\n", static_cast<unsigned>(data[IAP_OFF_ANS_CMD]),
                   static_cast<unsigned>(status));
            // Go idle so the timer cannot add a time-out after the error.
            note_failure(ctx, status);
            ctx->state = IAP_STATE_IDLE;
            evt = IAP_EVT_CMD_ERROR;
        } else {
            ctx->retries = kIapRetries;
            ctx->rx_busy = true;
            evt = on_answer(ctx, data);
            ctx->rx_busy = false;
        }
    }
    raise(ctx, evt);
}

void iap_timer_callback(_st_iap_ctx *ctx)
{
    int evt = kNoEvent;
    {
        std::lock_guard<std::mutex> guard(ctx->lock);
        // Example: after a send sets wait_ticks to W, the next W ticks only count down. The tick
        // after that resends and spends one retry, and the resend arms W again. In WRITE nothing
        // is resent or re-armed, so each further tick spends a retry.
        if (ctx->state == IAP_STATE_IDLE || ctx->rx_busy)
            return;
        if (ctx->wait_ticks > 0) {
            --ctx->wait_ticks;
            return;
        }
        // With no retries left, the failure is recorded at the current state and position, with no
        // device status.
        if (ctx->retries == 0) {
            note_failure(ctx, kIapNoStatus);
            ctx->state = IAP_STATE_IDLE;
            evt = IAP_EVT_CMD_RX_TIMEOUT;
        } else {
            --ctx->retries;
            send_by_state(ctx, true);
        }
    }
    raise(ctx, evt);
}
