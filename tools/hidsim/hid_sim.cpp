/*
 * Simulates one HID device behind a table of hidapi-shaped functions returned by hid_sim_api. The
 * device is in application mode, in its boot loader, or absent, with a flash image, a queue of
 * input reports and fault settings, all held in one static Sim guarded by its mutex. Writes in
 * application mode answer identify and set-role frames and can send the device away into the boot
 * loader. In boot mode IAP frames unlock, erase, program, check and reboot. Every mode change
 * bumps an incarnation, so handles opened before it stop working. The hid_sim_* functions
 * configure it and expose the recorded writes, reads, frames and flash.
 */
#include "hid_sim.h"

#include "wire_crc.h"
#include "wire_hidreport.h"
#include "wire_hup.h"
#include "wire_iap.h"

#include <QDebug>
#include <QFile>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

namespace hidreport = wire::hidreport;
namespace iap = wire::iap;

// USB ids of the device in its application mode and in its boot loader.
constexpr unsigned short kAppVendorId = 0x3547;
constexpr unsigned short kAppProductId = 0x0305;
constexpr unsigned short kBootVendorId = 0x9999;
constexpr unsigned short kBootProductId = 0x8888;

// Erase works on whole sectors of this size, aligned down.
constexpr uint32_t kSectorBytes = 4096;
// Write frames are answered once per page of this size.
constexpr uint32_t kPageBytes = 256;
constexpr int kDefaultDelayMs = 100;
// Upper bound of report_us in hid_sim_set_report_us.
constexpr int kMaxReportUs = 100000;
constexpr int kIdentifyPayloadLen = 57;   // fills the 64-byte report
// Command byte of identify answers sent while foreign_identify faults remain.
constexpr uint8_t kForeignCmd = 0xB2;

// Error statuses of IAP answers; success uses iap::kStatusDone.
enum EM_SIM_STATUS_t : uint8_t {
    SIM_STATUS_LOCKED = 0x01,
    SIM_STATUS_RANGE = 0x02,
    SIM_STATUS_FRAME = 0x03,
};

// What a hid_device pointer really is: the incarnation the device had when the handle was opened.
struct SimHandle {
    int incarnation;
};

struct Sim {
    std::mutex mutex;
    std::condition_variable cond;

    HidSimMode mode = HidSimMode::App;
    HidSimMode pending = HidSimMode::Absent; // mode to come back in
    // When a pending return takes place; refresh applies it at the first call at or after this
    // time.
    Clock::time_point return_at;
    bool returning = false;
    bool leave_after_read = false; // reboot: gone once its answer has been read
    // Bumped by every mode change; handles from an earlier incarnation are dead.
    int incarnation = 1;
    // How long the device stays absent when it leaves and returns.
    int delay_ms = kDefaultDelayMs;
    // plugged=<path>: on the bus only while this file exists (empty: always).
    QString plug_file;
    bool plugged = true;
    // Time one report takes on the bus (0: none); the last queued input
    // report can be read from input_ready on.
    int report_us = 0;
    Clock::time_point input_ready;
    // Origin of the frame grid used by frame_end.
    const Clock::time_point bus_epoch = Clock::now();

    HidSimFaults faults;
    int fault_writes = 0;   // IAP write frames since the faults were set
    HidSimIdentity identity;
    // Set by an unlock frame and cleared by every mode change; erase and write need it.
    bool unlocked = false;
    // Starts erased (all 0xFF) and keeps its contents across mode changes.
    std::vector<uint8_t> flash = std::vector<uint8_t>(kHidSimFlashSize, 0xFF);

    // Open handles; only pointers in this set are closed and deleted.
    std::set<SimHandle *> handles;
    std::deque<QByteArray> input;

    // Recordings for callers; mode changes keep them and only hid_sim_reset clears them.
    QList<QByteArray> writes;
    QList<QByteArray> reads;
    QList<HidSimIapFrame> frames;
    int boot_entries = 0;
};

Sim &sim()
{
    // A function-local static: one device per process, built on first use.
    static Sim s;
    return s;
}

// --- state, all under sim().mutex -------------------------------------------------

void change_mode(Sim &s, HidSimMode mode)
{
    // Also drops any timed return, any pending reboot leave, queued input and the unlock; the new
    // incarnation kills every open handle, and the notify wakes blocked readers so they see that.
    s.mode = mode;
    s.returning = false;
    s.leave_after_read = false;
    ++s.incarnation;
    s.input.clear();
    s.unlocked = false;
    if (mode == HidSimMode::Boot)
        ++s.boot_entries;
    s.cond.notify_all();
}

// Nothing runs on a timer: the device shows up in mode `next` only when a later call runs refresh
// after delay_ms has passed.
void leave_and_return(Sim &s, HidSimMode next)
{
    change_mode(s, HidSimMode::Absent);
    s.pending = next;
    s.returning = true;
    s.return_at = Clock::now() + std::chrono::milliseconds(s.delay_ms);
}

// Plugged in or out from outside the program (plugged=<path>): a device
// taken off the bus loses its open handles; one plugged in starts in its
// application mode, its flash as it was.
void follow_plug_file(Sim &s)
{
    if (s.plug_file.isEmpty())
        return;
    const bool there = QFile::exists(s.plug_file);
    // Only a change in the file's presence acts, so a plugged device keeps its current mode while
    // the file stays.
    if (there == s.plugged)
        return;
    s.plugged = there;
    change_mode(s, there ? HidSimMode::App : HidSimMode::Absent);
}

void refresh(Sim &s)
{
    follow_plug_file(s);
    // While unplugged no timed return happens; the unplug itself cleared any that was pending.
    if (!s.plugged)
        return;
    if (s.returning && Clock::now() >= s.return_at)
        change_mode(s, s.pending);
}

bool matches(HidSimMode mode, unsigned short vid, unsigned short pid)
{
    if (mode == HidSimMode::App)
        return vid == kAppVendorId && pid == kAppProductId;
    // Absent matches no ids.
    if (mode == HidSimMode::Boot)
        return vid == kBootVendorId && pid == kBootProductId;
    return false;
}

// The bus carries one report per frame of report_us: a report handed over
// at `now` has crossed it at the end of the frame it was handed over in.
// (The frame clock runs on its own, so a late wake-up does not push every
// later report back.)
Clock::time_point frame_end(const Sim &s, Clock::time_point now)
{
    // With no bus time set, a report crosses at once.
    if (s.report_us <= 0)
        return now;
    const std::chrono::microseconds frame(s.report_us);
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - s.bus_epoch);
    // With report_us 1000 and now 2.3 ms after the epoch, 2 whole frames have passed, so the
    // report crosses at 3 ms; at exactly 2.0 ms it is also 3 ms.
    return s.bus_epoch + (since / frame + 1) * frame;
}

bool handle_live(Sim &s, SimHandle *h)
{
    // A handle works only if it is still open, was opened in the current incarnation and the
    // device is present.
    return s.handles.count(h) != 0 && h->incarnation == s.incarnation && s.mode != HidSimMode::Absent;
}

void queue_report(Sim &s, const wire::Bytes &report_bytes)
{
    s.input.push_back(QByteArray(reinterpret_cast<const char *>(report_bytes.data()),
                                 static_cast<int>(report_bytes.size())));
    // input_ready belongs to the newest report, and readability checks it for the front of the
    // queue too, so earlier queued reports also wait until it.
    s.input_ready = frame_end(s, Clock::now());
    s.cond.notify_all();
}

// --- application mode --------------------------------------------------------------

void answer_hup(Sim &s, uint8_t cmd, const wire::Bytes &payload)
{
    queue_report(s, hidreport::input_report(cmd, payload));
}

void put_text(wire::Bytes *payload, size_t report_offset, const QByteArray &text, size_t size)
{
    // Offsets are given within the whole report; subtracting kPayloadAt turns them into payload
    // indexes. Longer text is cut to size, and shorter text leaves the zero fill.
    const size_t at = report_offset - hidreport::kPayloadAt;
    std::copy_n(text.constData(), qMin(static_cast<size_t>(text.size()), size), payload->begin() + static_cast<long>(at));
}

void answer_identify(Sim &s)
{
    wire::Bytes payload(kIdentifyPayloadLen, 0);
    put_text(&payload, hidreport::kMcuVersionAt, s.identity.mcu_ver, hidreport::kVersionTextBytes);
    put_text(&payload, hidreport::kHardwareVersionAt, s.identity.hd_ver, hidreport::kVersionTextBytes);
    put_text(&payload, hidreport::kSerialAt, s.identity.sn, hidreport::kSerialBytes);
    payload[hidreport::kRoleAt - hidreport::kPayloadAt] = s.identity.role;
    // Each remaining foreign_identify fault sends one identify answer under kForeignCmd instead of
    // kIdentify.
    if (s.faults.foreign_identify > 0) {
        --s.faults.foreign_identify;
        answer_hup(s, kForeignCmd, payload);
        return;
    }
    answer_hup(s, hidreport::kIdentify, payload);
}

// A report the device takes: report ID, then a whole program-side frame
// with a good checksum (what follows the frame is not looked at).
bool read_app_report(const uint8_t *data, int len, wire::hup::Frame *frame)
{
    size_t size = 0;
    std::string error;
    // The first byte must be the output report ID; read_frame_at judges the frame after it.
    return len > 1 && data[0] == hidreport::kOutputId
        && wire::hup::read_frame_at(data + 1, static_cast<size_t>(len - 1), wire::hup::Side::Program, frame, &size,
                                    &error);
}

void app_write(Sim &s, const uint8_t *data, int len)
{
    wire::hup::Frame frame;
    // Unreadable reports and the command set as no_answer_cmd get no answer at all.
    if (!read_app_report(data, len, &frame) || s.faults.no_answer_cmd == frame.cmd)
        return;
    switch (frame.cmd) {
    case hidreport::kIdentify:
        answer_identify(s);
        break;
    case hidreport::kSetRole:
        // Only a one-byte role of 0 or 1 is taken and echoed; anything else goes unanswered.
        if (frame.payload.size() == 1 && frame.payload[0] <= 1) {
            s.identity.role = frame.payload[0];
            answer_hup(s, hidreport::kSetRole, frame.payload);
        }
        break;
    case hidreport::kEnterBoot:
        // Entering the boot loader is not answered: the device goes absent and comes back in Boot
        // after delay_ms, unless never_boot holds.
        if (!s.faults.never_boot)
            leave_and_return(s, HidSimMode::Boot);
        break;
    default:
        break;
    }
}

// --- boot loader -------------------------------------------------------------------

void iap_answer(Sim &s, uint8_t cmd, uint8_t status)
{
    queue_report(s, iap::report(iap::kInputReportId, iap::answer(cmd, status)));
}

void iap_check_answer(Sim &s, uint8_t status, uint32_t crc)
{
    queue_report(s, iap::report(iap::kInputReportId, iap::check_answer(status, crc)));
}

bool in_flash(uint32_t addr, uint32_t len)
{
    // Written as a subtraction so addr + len cannot overflow; addr equal to the flash size with
    // len 0 still passes.
    return addr <= kHidSimFlashSize && len <= kHidSimFlashSize - addr;
}

uint8_t do_erase(Sim &s, uint32_t addr)
{
    if (!s.unlocked)
        return SIM_STATUS_LOCKED;
    // Aligns down to the sector: address 0x1234 erases the sector at 0x1000.
    const uint32_t sector = addr & ~(kSectorBytes - 1);
    if (!in_flash(sector, kSectorBytes))
        return SIM_STATUS_RANGE;
    std::memset(s.flash.data() + sector, 0xFF, kSectorBytes);
    return iap::kStatusDone;
}

// Data bytes that arrived are programmed; NOR flash only clears bits.
uint8_t do_write(Sim &s, const iap::Seen &seen)
{
    if (!s.unlocked)
        return SIM_STATUS_LOCKED;
    // A cut frame whose data is shorter than its declared length programs nothing.
    if (seen.data.size() < seen.data_length)
        return SIM_STATUS_FRAME;
    if (!in_flash(seen.address, static_cast<uint32_t>(seen.data_length)))
        return SIM_STATUS_RANGE;
    // Programming ANDs the bytes in: writing 0x0F over 0xF0 leaves 0x00, and only an erase brings
    // bytes back to 0xFF.
    for (size_t i = 0; i < seen.data_length; ++i)
        s.flash[seen.address + i] &= seen.data[i];
    return iap::kStatusDone;
}

void boot_command(Sim &s, const iap::Seen &seen)
{
    // The fault status replaces the answer of the matching command; unlock, write and check still
    // act, while erase skips do_erase and reboot does not leave.
    const bool fault_status = s.faults.error_status_cmd == seen.cmd;
    switch (seen.cmd) {
    case iap::kUnlock:
        s.unlocked = true;
        iap_answer(s, seen.cmd, fault_status ? s.faults.error_status : iap::kStatusDone);
        break;
    case iap::kErase:
        iap_answer(s, seen.cmd, fault_status ? s.faults.error_status : do_erase(s, seen.address));
        break;
    case iap::kWrite: {
        const uint8_t st = do_write(s, seen);
        // One answer per page, when its last piece has arrived (or at once on an error).
        if (st != iap::kStatusDone || fault_status || (seen.address + seen.data_length) % kPageBytes == 0)
            iap_answer(s, seen.cmd, fault_status ? s.faults.error_status : st);
        break;
    }
    case iap::kCheck: {
        if (!in_flash(seen.address, seen.size)) {
            iap_answer(s, seen.cmd, SIM_STATUS_RANGE);
            break;
        }
        uint32_t crc = wire::crc32_no_final(s.flash.data() + seen.address, seen.size);
        if (s.faults.bad_crc)
            crc ^= 0x5A5A5A5Au;
        iap_check_answer(s, fault_status ? s.faults.error_status : iap::kStatusDone, crc);
        break;
    }
    case iap::kReboot:
        iap_answer(s, seen.cmd, fault_status ? s.faults.error_status : iap::kStatusDone);
        if (!fault_status) {
            // The answer is queued first; the device leaves only after it has been read, and the
            // new MCU version is what a later identify reports.
            s.leave_after_read = true;
            if (!s.identity.new_mcu_ver.isEmpty())
                s.identity.mcu_ver = s.identity.new_mcu_ver;
        }
        break;
    default:
        iap_answer(s, seen.cmd, SIM_STATUS_FRAME);
        break;
    }
}

void boot_write(Sim &s, const uint8_t *data, int len)
{
    // Needs the report ID plus the frame up to its command byte, with kHead right after the ID;
    // shorter or foreign reports are dropped unrecorded.
    if (len < 1 + static_cast<int>(iap::kCommandAt) + 1 || data[0] != iap::kOutputReportId || data[1] != iap::kHead)
        return;
    iap::Seen seen;
    std::string error;
    const bool readable = iap::read(data + 1, static_cast<size_t>(len - 1), &seen, &error);
    // The frame is recorded before it is judged, so rejected frames also appear in
    // hid_sim_iap_frames and hid_sim_iap_count.
    HidSimIapFrame f;
    f.cmd = data[1 + iap::kCommandAt];
    f.frame_len = static_cast<int>(seen.length);
    f.arrived = static_cast<int>(seen.arrived);
    f.addr = seen.address;
    f.data_len = static_cast<uint16_t>(seen.data_length);
    s.frames.append(f);

    // Only write frames may arrive cut; whole frames must carry a good CRC.
    if (!readable || (!seen.whole && seen.cmd != iap::kWrite) || (seen.whole && !seen.crc_ok)) {
        iap_answer(s, f.cmd, SIM_STATUS_FRAME);
        return;
    }
    // Counts write frames only while unplug_at_write is set; at that count the device goes absent
    // with no answer and no timed return.
    if (seen.cmd == iap::kWrite && s.faults.unplug_at_write > 0 && ++s.fault_writes >= s.faults.unplug_at_write) {
        change_mode(s, HidSimMode::Absent);   // unplugged; the flash keeps what it has
        return;
    }
    // Left unanswered, though the frame is still recorded.
    if (s.faults.no_answer_cmd == seen.cmd)
        return;
    boot_command(s, seen);
}

// --- the table -----------------------------------------------------------------------

int sim_init()
{
    return 0;
}

int sim_exit()
{
    return 0;
}

hid_device_info *sim_enumerate(unsigned short vid, unsigned short pid)
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    refresh(s);
    if (!matches(s.mode, vid, pid))
        return nullptr;
    // At most one entry, for exactly the ids asked; the other fields are zero and next is null.
    // The caller frees it with sim_free_enumeration.
    auto *info = new hid_device_info();
    info->vendor_id = vid;
    info->product_id = pid;
    return info;
}

void sim_free_enumeration(hid_device_info *devs)
{
    while (devs) {
        hid_device_info *next = devs->next;
        delete devs;
        devs = next;
    }
}

hid_device *sim_open(unsigned short vid, unsigned short pid, const wchar_t *)
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    refresh(s);
    if (!matches(s.mode, vid, pid))
        return nullptr;
    // The serial argument is ignored; the handle remembers the current incarnation.
    auto *h = new SimHandle{s.incarnation};
    s.handles.insert(h);
    return reinterpret_cast<hid_device *>(h);
}

void sim_close(hid_device *dev)
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto *h = reinterpret_cast<SimHandle *>(dev);
    // Unknown or already closed handles are ignored, so a second close does nothing.
    if (s.handles.erase(h) == 0)
        return;
    delete h;
    if (s.handles.empty())
        s.input.clear(); // reports are not kept for a handle opened later
    s.cond.notify_all();
}

int sim_write(hid_device *dev, const unsigned char *data, size_t length)
{
    Sim &s = sim();
    Clock::time_point crossed;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The frame end is taken under the lock; the sleep runs without it, so reads and other
        // writes go on meanwhile.
        crossed = frame_end(s, Clock::now());
    }
    // The report reaches the device once it has crossed the bus; like
    // hid_write on an interrupt endpoint, the call returns then.
    std::this_thread::sleep_until(crossed);
    std::lock_guard<std::mutex> lock(s.mutex);
    // The device may have changed while sleeping, so it is refreshed and the handle rechecked
    // before the report is taken.
    refresh(s);
    auto *h = reinterpret_cast<SimHandle *>(dev);
    // A refused write returns -1 and is not recorded.
    if (data == nullptr || length == 0 || !handle_live(s, h))
        return -1;
    // At most 4096 bytes are taken; the return value is the count taken.
    const int len = static_cast<int>(qMin<size_t>(length, 4096));
    s.writes.append(QByteArray(reinterpret_cast<const char *>(data), len));
    if (s.mode == HidSimMode::App)
        app_write(s, data, len);
    else
        boot_write(s, data, len);
    return len;
}

int sim_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    Sim &s = sim();
    std::unique_lock<std::mutex> lock(s.mutex);
    auto *h = reinterpret_cast<SimHandle *>(dev);
    // A negative timeout waits without limit (sim_read passes -1); 0 looks once and returns.
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(qMax(0, milliseconds));
    // A queued report is readable once its transfer time is over.
    const auto readable = [&] { return !s.input.empty() && Clock::now() >= s.input_ready; };
    for (;;) {
        if (!handle_live(s, h) || readable())
            break;
        if (!s.input.empty()) {
            // A queued report that has not crossed the bus yet wakes the reader at its
            // input_ready, or at the deadline if that comes first.
            const Clock::time_point at = milliseconds < 0 ? s.input_ready : qMin(s.input_ready, until);
            s.cond.wait_until(lock, at);
        } else if (milliseconds < 0) {
            s.cond.wait(lock);
        } else {
            s.cond.wait_until(lock, until);
        }
        if (milliseconds >= 0 && Clock::now() >= until)
            break;
    }
    // Applies a due timed return; if that changed the mode, the handle is dead and the call
    // returns -1.
    refresh(s);
    if (!handle_live(s, h) || data == nullptr)
        return -1;
    // Returns 0 when the wait ended with nothing readable.
    if (!readable())
        return 0;
    const QByteArray report = s.input.front();
    s.input.pop_front();
    // A reboot leaves only once its last queued report has been read: for good under never_return,
    // otherwise back in App after delay_ms.
    if (s.leave_after_read && s.input.empty()) {
        if (s.faults.never_return)
            change_mode(s, HidSimMode::Absent);
        else
            leave_and_return(s, HidSimMode::App);
    }
    // A report longer than the buffer is cut, and the recording holds only the bytes handed out.
    const size_t n = qMin<size_t>(length, static_cast<size_t>(report.size()));
    std::memcpy(data, report.constData(), n);
    s.reads.append(report.left(static_cast<int>(n)));
    return static_cast<int>(n);
}

int sim_read(hid_device *dev, unsigned char *data, size_t length)
{
    return sim_read_timeout(dev, data, length, -1);
}

int sim_string(hid_device *dev, wchar_t *string, size_t maxlen, const wchar_t *text)
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!handle_live(s, reinterpret_cast<SimHandle *>(dev)) || string == nullptr || maxlen == 0)
        return -1;
    size_t i = 0;
    // Copies at most maxlen - 1 characters and always terminates the string.
    for (; text[i] != L'\0' && i + 1 < maxlen; ++i)
        string[i] = text[i];
    string[i] = L'\0';
    return 0;
}

int sim_manufacturer(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return sim_string(dev, string, maxlen, L"BrevantSE (simulated)");
}

int sim_product(hid_device *dev, wchar_t *string, size_t maxlen)
{
    Sim &s = sim();
    HidSimMode mode;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The mode is read without refresh, then sim_string takes the lock again.
        mode = s.mode;
    }
    return sim_string(dev, string, maxlen, mode == HidSimMode::Boot ? L"2.4G IAP boot loader" : L"2.4G device");
}

int sim_serial(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return sim_string(dev, string, maxlen, L"SIM0001");
}

// Positional initialisation: the order must follow the fields of _cv_hid_api_t.
const _cv_hid_api_t kSimTable = {
    sim_init,
    sim_exit,
    sim_enumerate,
    sim_free_enumeration,
    sim_open,
    sim_close,
    sim_write,
    sim_read,
    sim_read_timeout,
    sim_manufacturer,
    sim_product,
    sim_serial,
};

int parse_cmd(const QString &value)
{
    bool ok = false;
    // Base 0 takes decimal, 0x-prefixed hex and 0-prefixed octal: "0x10" gives 16; unparsable
    // values or values outside 0..255 give -1, which equals no command byte.
    const int v = value.toInt(&ok, 0);
    return ok && v >= 0 && v <= 0xFF ? v : -1;
}

} // namespace

const _cv_hid_api_t *hid_sim_api()
{
    return &kSimTable;
}

// Handles stay open but die through the new incarnation that change_mode makes.
void hid_sim_reset()
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults = HidSimFaults();
    s.fault_writes = 0;
    s.identity = HidSimIdentity();
    s.delay_ms = kDefaultDelayMs;
    s.report_us = 0;
    s.plug_file.clear();
    s.plugged = true;
    std::fill(s.flash.begin(), s.flash.end(), 0xFF);
    s.writes.clear();
    s.reads.clear();
    s.frames.clear();
    s.boot_entries = 0;
    change_mode(s, HidSimMode::App);
}

// Starts from a reset. Items are comma-separated and case-insensitive, unknown ones are ignored
// and a repeated item's last value wins; newmcu and plugged take their values from the untouched
// item so case is kept. delay is bounded to 0..60000 ms, and report to 0..kMaxReportUs by
// hid_sim_set_report_us.
void hid_sim_configure(const QString &items)
{
    hid_sim_reset();
    HidSimFaults faults;
    HidSimMode mode = HidSimMode::App;
    int delay = kDefaultDelayMs;
    int report_us = 0;
    QByteArray newMcu;
    QString plugFile;
    for (const QString &raw : items.split(QLatin1Char(','))) {
        const QString item = raw.trimmed().toLower();
        if (item.isEmpty())
            continue;
        const QString value = item.section(QLatin1Char('='), 1);
        if (item == QLatin1String("app"))
            mode = HidSimMode::App;
        else if (item == QLatin1String("boot"))
            mode = HidSimMode::Boot;
        else if (item == QLatin1String("absent"))
            mode = HidSimMode::Absent;
        else if (item == QLatin1String("badcrc"))
            faults.bad_crc = true;
        else if (item == QLatin1String("noboot"))
            faults.never_boot = true;
        else if (item == QLatin1String("noreturn"))
            faults.never_return = true;
        else if (item.startsWith(QLatin1String("noanswer=")))
            faults.no_answer_cmd = parse_cmd(value);
        else if (item.startsWith(QLatin1String("status=")))
            faults.error_status_cmd = parse_cmd(value);
        else if (item.startsWith(QLatin1String("delay=")))
            delay = qBound(0, value.toInt(), 60000);
        else if (item.startsWith(QLatin1String("report=")))
            report_us = value.toInt();
        else if (item.startsWith(QLatin1String("newmcu=")))
            newMcu = raw.trimmed().section(QLatin1Char('='), 1).toLatin1();
        else if (item.startsWith(QLatin1String("plugged=")))
            plugFile = raw.trimmed().section(QLatin1Char('='), 1);
    }
    if (!newMcu.isEmpty()) {
        std::lock_guard<std::mutex> lock(sim().mutex);
        sim().identity.new_mcu_ver = newMcu;
    }
    hid_sim_set_faults(faults);
    hid_sim_set_delay_ms(delay);
    hid_sim_set_report_us(report_us);
    // The reset already left the device in App.
    if (mode != HidSimMode::App)
        hid_sim_set_mode(mode);
    if (!plugFile.isEmpty()) {
        std::lock_guard<std::mutex> lock(sim().mutex);
        sim().plug_file = plugFile;
        sim().plugged = QFile::exists(plugFile);
        // A plug file that does not exist leaves the device absent whatever mode item was given.
        if (!sim().plugged)
            change_mode(sim(), HidSimMode::Absent);
    }
}

void hid_sim_set_mode(HidSimMode mode)
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    change_mode(s, mode);
}

HidSimMode hid_sim_mode()
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    refresh(s);
    return s.mode;
}

void hid_sim_set_faults(const HidSimFaults &faults)
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.faults = faults;
    // New faults restart the write count for unplug_at_write.
    s.fault_writes = 0;
}

HidSimFaults hid_sim_faults()
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.faults;
}

void hid_sim_set_identity(const HidSimIdentity &identity)
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.identity = identity;
}

void hid_sim_set_delay_ms(int ms)
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.delay_ms = qMax(0, ms);
}

void hid_sim_set_report_us(int us)
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.report_us = qBound(0, us, kMaxReportUs);
}

// Bypasses the bus timing: input_ready is left as it was, so the report is readable at once unless
// an earlier queued report is still crossing.
void hid_sim_push_input(const QByteArray &report)
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.input.push_back(report);
    s.cond.notify_all();
}

QList<QByteArray> hid_sim_writes()
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.writes;
}

QList<QByteArray> hid_sim_reads()
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.reads;
}

QList<HidSimIapFrame> hid_sim_iap_frames()
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.frames;
}

int hid_sim_iap_count(uint8_t cmd)
{
    int n = 0;
    // Counts recorded frames with that command byte, the rejected ones included.
    for (const HidSimIapFrame &f : hid_sim_iap_frames())
        n += f.cmd == cmd ? 1 : 0;
    return n;
}

QByteArray hid_sim_flash(uint32_t addr, uint32_t len)
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Out-of-range requests give an empty array.
    if (!in_flash(addr, len))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(s.flash.data() + addr), static_cast<int>(len));
}

int hid_sim_open_handles()
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counts handles not yet closed, including dead ones from earlier incarnations.
    return static_cast<int>(s.handles.size());
}

int hid_sim_boot_entries()
{
    Sim &s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Counts entries into Boot since the last reset, including those made through
    // hid_sim_set_mode.
    return s.boot_entries;
}
