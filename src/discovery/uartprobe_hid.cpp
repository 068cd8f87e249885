#include "discovery/uartprobe.h"

#include "hid/cv_util_hid.h"
#include "hid/hid_report.h"
#include "transport/hup.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QThread>
#include <cstring>
#include <memory>

namespace {

constexpr int kStepSleepMs = 1000;        // after most steps
constexpr int kProbeReadTimeoutMs = 1000; // answer to the identify report
constexpr int kBootGoneWaitMs = 4000;     // boot loader left: let the device restart
constexpr int kBootStayWaitMs = 3000;     // boot loader still there
constexpr int kBootPlaceholderRound = 3;  // boot rounds before the placeholder card
constexpr int kEventSliceMs = 10;         // event processing per call while waiting

enum EM_HID_SCAN_STATE_t {
    HID_SCAN_NOTHING = 0,
    HID_SCAN_PROBE = 1,
    HID_SCAN_RECORD = 2,
    HID_SCAN_WAIT_UNPLUG = 3,
    HID_SCAN_BOOT = 4,
};

const char kPlaceholderMcu[] = "v0.0.0.0";
const char kPlaceholderHd[] = "H000";
const char kPlaceholderSn[] = "00000000000";

template <int N> void copy_text(char (&dst)[N], const char *src)
{
    std::strncpy(dst, src, N);
}

} // namespace

// The HID scan's own state, on the HID scan thread only.
struct UartProbeHidScan
{
    explicit UartProbeHidScan(UartProbe *probe) : p(probe) {}

    void run();

private:
    bool running() const { return p->m_hid_run.load(); }
    void set_state(int state) { p->m_hid_state.store(state); }
    int state() const { return p->m_hid_state.load(); }
    bool present(unsigned short vid, unsigned short pid) { return hid.cv_hid_probe(vid, pid) == 0; }
    void wait_ms(int ms);
    void prime_rx() { hid_report_prime(rx, sizeof(rx)); }

    bool step_nothing();
    bool step_probe();
    bool step_record();
    bool step_wait_unplug();
    bool step_boot();
    void add_placeholder();
    bool add_record(const _st_dev_probe_info &info);
    void remove_record();

    UartProbe *p;
    cv_util_hid hid;
    Hup hup{true};
    uint8_t request[1 + HUP_OVERHEAD] = {};
    int request_len = 0;
    uint8_t rx[kHidReportSize] = {};
    int boot_rounds = 0;
};

// Processes this thread's events once, then rests; Stop() ends the pause at
// once, so it never waits out a long one.
void UartProbeHidScan::wait_ms(int ms)
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, kEventSliceMs);
    p->_rest(p->m_hid_run, ms);
}

void UartProbeHidScan::run()
{
    set_state(HID_SCAN_NOTHING);
    hid.cv_hid_init();
    request_len = hid_report_pack(hup, HID_CMD_IDENTIFY, nullptr, 0, request, sizeof(request));
    prime_rx();
    boot_rounds = 0;
    while (running()) {
        bool sleep = true;
        switch (state()) {
        case HID_SCAN_NOTHING: sleep = step_nothing(); break;
        case HID_SCAN_PROBE: sleep = step_probe(); break;
        case HID_SCAN_RECORD: sleep = step_record(); break;
        case HID_SCAN_WAIT_UNPLUG: sleep = step_wait_unplug(); break;
        case HID_SCAN_BOOT: sleep = step_boot(); break;
        default: set_state(HID_SCAN_NOTHING); break;
        }
        if (sleep)
            wait_ms(kStepSleepMs);
    }
    hid.cv_hid_close();
}

bool UartProbeHidScan::step_nothing()
{
    if (!hid.is_inited() && hid.cv_hid_init() != 0)
        return true; // the HID layer may come up later
    if (present(kHidAppVendorId, kHidAppProductId)) {
        if (hid.cv_hid_open() != 0)
            return true; // try again next round
        set_state(HID_SCAN_PROBE);
        qDebug().noquote() << QStringLiteral("进入发送探测指令");
        return false;
    }
    if (present(kHidBootVendorId, kHidBootProductId)) {
        set_state(HID_SCAN_BOOT);
        qDebug().noquote() << QStringLiteral("进入升级检测拔设备");
        return false;
    }
    remove_record();
    emit p->signal_dev_move_out(QString::fromLatin1(kHidPortName));
    return true;
}

// A record is built only from a real answer; a write or read that failed, a
// silent device or a foreign report sends the scan back to state 0. The
// shared list is left alone here: it holds the serial units' records too,
// and add_record() replaces only this device's own.
bool UartProbeHidScan::step_probe()
{
    if (request_len > 0 && hid.cv_hid_write(request, request_len) >= 0) {
        qDebug().noquote() << QStringLiteral("进入接收探测指令");
        prime_rx();
        const int n = hid.cv_hid_read_timeout(rx, sizeof(rx), kProbeReadTimeoutMs);
        if (n > 0 && hid_report_is_answer(rx, n, HID_CMD_IDENTIFY)) {
            set_state(HID_SCAN_RECORD);
            qDebug().noquote() << QStringLiteral("进入创建二级界面");
            return step_record();
        }
    }
    qDebug("HID probe: no identify answer");
    prime_rx();
    hid.cv_hid_close();
    set_state(HID_SCAN_NOTHING);
    return true;
}

bool UartProbeHidScan::step_record()
{
    _st_dev_probe_info info;
    std::memset(&info, 0, sizeof(info));
    copy_text(info.ComName, kHidPortName);
    std::memcpy(info.McuVer, rx + HID_OFF_MCU_VER, DEV_TEXT_SIZE);
    std::memcpy(info.HdVer, rx + HID_OFF_HD_VER, DEV_TEXT_SIZE);
    std::memcpy(info.SN, rx + HID_OFF_SN, DEV_SN_SIZE);
    const uint8_t role = rx[HID_OFF_ROLE];
    info.BsPu = role == DevRoleBase ? DevRoleBase : role == DevRolePortable ? DevRolePortable : DevRoleOther;
    qDebug("Dev:%s,MCU:%s,HD:%s,SN:%s, BS/PU:%d", info.ComName,
           dev_field_text(info.McuVer).constData(), dev_field_text(info.HdVer).constData(),
           dev_field_text(info.SN).constData(), info.BsPu);
    prime_rx();
    hid.cv_hid_close();
    // Whatever the list holds afterwards, this device is known now: waiting
    // for its unplug keeps a zeroed buffer from becoming a second record.
    add_record(info);
    set_state(HID_SCAN_WAIT_UNPLUG);
    qDebug().noquote() << QStringLiteral("进入检测拔设备");
    return true;
}

// There is one HID device: its new record replaces any earlier one (the
// list is not cleared between its application and boot-loader lives).
bool UartProbeHidScan::add_record(const _st_dev_probe_info &info)
{
    {
        DevListLocker locker(p->m_list_lock);
        for (int i = p->m_dev_list.size() - 1; i >= 0; --i) {
            if (std::strncmp(p->m_dev_list.at(i).ComName, kHidPortName, DEV_COMNAME_SIZE) == 0)
                p->m_dev_list.removeAt(i);
        }
        p->m_dev_list.append(info);
    }
    if (p->list_is_empty())
        return false;
    emit p->signal_find_dev();
    return true;
}

// A device that left has no record: a later announcement of serial units
// must not bring its card back.
void UartProbeHidScan::remove_record()
{
    DevListLocker locker(p->m_list_lock);
    for (int i = p->m_dev_list.size() - 1; i >= 0; --i) {
        if (std::strncmp(p->m_dev_list.at(i).ComName, kHidPortName, DEV_COMNAME_SIZE) == 0)
            p->m_dev_list.removeAt(i);
    }
}

bool UartProbeHidScan::step_wait_unplug()
{
    if (present(kHidAppVendorId, kHidAppProductId))
        return true;
    if (hid.cv_hid_close() != 0)
        return true; // stay in state 3, but never spin
    remove_record();
    emit p->signal_dev_move_out(QString::fromLatin1(kHidPortName));
    set_state(HID_SCAN_NOTHING);
    qDebug().noquote() << QStringLiteral("进入检测插设备");
    boot_rounds = 0;
    return true;
}

bool UartProbeHidScan::step_boot()
{
    if (!present(kHidBootVendorId, kHidBootProductId)) {
        wait_ms(kBootGoneWaitMs);
        set_state(HID_SCAN_WAIT_UNPLUG);
        qDebug().noquote() << QStringLiteral("进入检测拔设备1");
        return true;
    }
    wait_ms(kBootStayWaitMs);
    ++boot_rounds;
    if (boot_rounds == kBootPlaceholderRound)
        add_placeholder();
    return true;
}

// A device that stays in its boot loader cannot be asked who it is; it gets
// one card with version "v0.0.0.0" so that it can be upgraded.
void UartProbeHidScan::add_placeholder()
{
    _st_dev_probe_info info;
    std::memset(&info, 0, sizeof(info));
    copy_text(info.ComName, kHidPortName);
    copy_text(info.McuVer, kPlaceholderMcu);
    copy_text(info.HdVer, kPlaceholderHd);
    std::memcpy(info.SN, kPlaceholderSn, DEV_SN_SIZE);
    info.BsPu = DevRoleBase;
    add_record(info);
    boot_rounds = kBootPlaceholderRound;
}

void UartProbe::HidScanf(void *arg)
{
    (void)arg;
    // Hup carries a 64 KiB frame buffer: keep it off the thread's stack.
    auto scan = std::make_unique<UartProbeHidScan>(this);
    scan->run();
}
