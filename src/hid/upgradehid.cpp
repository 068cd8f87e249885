#include "hid/upgradehid.h"

#include "hid/hid_report.h"
#include "hid/hidapi_table.h"
#include "hid/iap.h"
#include "hid/iap_proto.h"
#include "transport/hup.h"

#include <QDebug>
#include <QFile>
#include <QMutexLocker>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

void _upgrade_hid_set_progress(int value);

namespace {

constexpr int kBootOpenTimeoutMs = 3000;
constexpr int kBootOpenRetryMs = 20;     // between open attempts: no busy loop
constexpr int kProgressStepMs = 150;
constexpr int kProgressStart = 10;
constexpr int kProgressMax = 99;
constexpr int kProgressDone = 100;
constexpr int kTickMs = 10;
constexpr int kRxTimeoutMs = 100;        // the receive thread re-checks the running flag
constexpr int kRxErrorPauseMs = 10;      // device gone (re-enumerating): don't spin
constexpr int kStringMax = 255;
constexpr int kHexRow = 16;
constexpr uint32_t kFlashBase = 0x8000;
constexpr uint32_t kLengthMask = 0x3FFF00;

// Failure texts of the steps before the state machine runs.
constexpr char kStepBusy[] = "IAP, another job still running";
constexpr char kStepImage[] = "image file refused";
constexpr char kStepLibrary[] = "HID library not initialised";
constexpr char kStepBootLoader[] = "boot loader not found";

// Process-wide job state: one job at a time.
std::mutex g_job;                 // held for a whole job
std::mutex g_report;              // orders progress and result emissions
std::condition_variable g_wake;   // the worker's 150 ms sleep ends early at the end
std::atomic<bool> g_running{false};
bool g_signals = true;            // progress signals (off for the boot-loader variant); under g_report
std::atomic<hid_device *> g_dev{nullptr};
std::mutex g_failed_lock;         // guards g_failed_text, never held while emitting
QString g_failed_text;
uint8_t g_image[kHidImageMaxSize];
_st_iap_ctx g_ctx;

// Callers hold g_job: the buffer is the job's.
int _read_img_file(char *path)
{
    std::memset(g_image, 0xFF, sizeof(g_image));
    const QString name = QString::fromLocal8Bit(path ? path : "");
    QFile file(name);
    if (path == nullptr || !file.open(QIODevice::ReadOnly)) {
        qDebug().noquote() << QStringLiteral("Can't open image file ") + name;
        return 0;
    }
    const qint64 size = file.size();
    if (size == 0) {
        qDebug().noquote() << QStringLiteral("Image file is empty: ") + name;
        return 0;
    }
    if (size > kHidImageMaxSize) {
        qDebug().noquote() << QStringLiteral("Image file is too large. Max size allowed: %1 bytes, file size: %2 bytes")
                                  .arg(kHidImageMaxSize).arg(size);
        return 0;
    }
    if (file.read(reinterpret_cast<char *>(g_image), size) != size) {
        qDebug("Failed to read entire file into memory");
        std::memset(g_image, 0xFF, sizeof(g_image));
        return 0;
    }
    return static_cast<int>(size);
}

const _cv_hid_api_t *api()
{
    return cv_hid_api();
}

void log_hex_dump(const uint8_t *data, int len)
{
    for (int row = 0; row < len; row += kHexRow) {
        QString line = QString::asprintf("[%08x]: ", row);
        for (int i = row; i < qMin(len, row + kHexRow); ++i)
            line += QString::asprintf("%02x ", data[i]);
        qDebug().noquote() << line;
    }
}

// One frame in one 64-byte output report; a longer frame is cut at 63 bytes
// (the boot loader takes write frames that way).
int iap_cmd_tx(const uint8_t *frame, int len)
{
    uint8_t report[kHidReportSize] = {};
    report[0] = HID_REPORT_ID_OUT;
    std::memcpy(report + 1, frame, static_cast<size_t>(qMin(len, kIapReportFrameMax)));
    hid_device *dev = g_dev.load();
    const int n = dev ? api()->write(dev, report, sizeof(report)) : -1;
    if (n < 0) {
        qDebug("hid_write err!");
        log_hex_dump(report, sizeof(report));
    }
    return n;
}

// Callers hold g_report.
void emit_progress(int value)
{
    emit UpgradeHid::get_instance()->signal_upg_progress(value);
}

void set_and_emit_progress(int value)
{
    _upgrade_hid_set_progress(value);
    emit_progress(value);
}

void keep_failed_step(const QString &text)
{
    std::lock_guard<std::mutex> lock(g_failed_lock);
    g_failed_text = text;
}

const char *iap_state_text(int state)
{
    switch (state) {
    case IAP_STATE_UNLOCK: return "unlock";
    case IAP_STATE_ERASE: return "erase";
    case IAP_STATE_WRITE: return "page write";
    case IAP_STATE_CHECK: return "check";
    case IAP_STATE_REBOOT: return "reboot";
    default: return nullptr;
    }
}

// The IAP state machine's failure as text: state, flash address and how the
// device answered.
QString iap_failure_text(const st_iap_failure &f)
{
    const char *state = iap_state_text(f.state);
    if (!state)
        return QStringLiteral("IAP, region refused before the start");
    QString text = QStringLiteral("IAP, %1 at 0x%2").arg(QLatin1String(state)).arg(f.address, 8, 16, QLatin1Char('0'));
    if (f.status == kIapCrcDiffers)
        return text + QStringLiteral(", CRC differs");
    if (f.status >= 0)
        return text + QStringLiteral(" refused with status 0x%1").arg(f.status, 2, 16, QLatin1Char('0'));
    // A page is sent once; every other command is sent again on each retry.
    if (f.state == IAP_STATE_WRITE)
        return text + QStringLiteral(" not answered");
    return text + QStringLiteral(" not answered %1 times").arg(1 + kIapRetries);
}

void emit_finished(bool ok)
{
    emit UpgradeHid::get_instance()->signal_upg_finished(ok);
}

void iap_event(int evt)
{
    if (evt != IAP_EVT_OK && evt != IAP_EVT_CMD_RX_TIMEOUT && evt != IAP_EVT_CMD_ERROR) {
        qDebug("unknown error !\r\n");
        return;
    }
    std::lock_guard<std::mutex> lock(g_report);
    if (!g_running.exchange(false))
        return; // the job already ended: one result per job
    iap_stop(&g_ctx);
    if (evt == IAP_EVT_OK) {
        qDebug("Firmware updated successfully !\r\n");
        if (g_signals)
            set_and_emit_progress(kProgressDone);
        emit_finished(true);
    } else {
        qDebug(evt == IAP_EVT_CMD_RX_TIMEOUT ? "IAP_EVT_CMD_RX_TIMEOUT\r\n" : "IAP_EVT_CMD_ERROR\r\n");
        keep_failed_step(iap_failure_text(iap_last_failure(&g_ctx)));
        emit_finished(false);
    }
    g_wake.notify_all();
}

// step: where the job stopped, for failed_step().
void fail_job(const char *why, const char *step)
{
    if (why)
        qDebug("%s", why);
    keep_failed_step(QLatin1String(step));
    std::lock_guard<std::mutex> lock(g_report);
    emit_finished(false);
}

void receive_loop()
{
    uint8_t report[kHidReportSize];
    hid_device *dev = g_dev.load();
    while (g_running.load()) {
        std::memset(report, 0, sizeof(report));
        report[0] = HID_REPORT_ID_IN;
        const int n = api()->read_timeout(dev, report, sizeof(report), kRxTimeoutMs);
        if (n > 1)
            iap_rx_callback(&g_ctx, report + 1, n - 1);
        else if (n < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(kRxErrorPauseMs));
    }
}

void timer_loop()
{
    while (g_running.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
        iap_timer_callback(&g_ctx);
    }
}

void switch_to_boot_loader()
{
    hid_device *app = api()->open(kHidAppVendorId, kHidAppProductId, nullptr);
    if (app == nullptr) {
        qDebug("PID:9999, VID:AAAA get failed\n");
        return;
    }
    Hup hup(true);
    uint8_t report[1 + HUP_OVERHEAD];
    const int n = hid_report_pack(hup, HID_CMD_ENTER_BOOT, nullptr, 0, report, sizeof(report));
    if (n > 0 && api()->write(app, report, static_cast<size_t>(n)) < 0)
        qDebug("hid_write err!");
    api()->close(app);
}

hid_device *open_boot_loader()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBootOpenTimeoutMs);
    for (;;) {
        hid_device *dev = api()->open(kHidBootVendorId, kHidBootProductId, nullptr);
        if (dev != nullptr || std::chrono::steady_clock::now() >= deadline)
            return dev;
        std::this_thread::sleep_for(std::chrono::milliseconds(kBootOpenRetryMs));
    }
}

void log_device_strings(hid_device *dev)
{
    wchar_t text[kStringMax + 1];
    if (api()->get_manufacturer_string(dev, text, kStringMax) == 0) {
        text[kStringMax] = L'\0';
        qDebug().noquote() << QStringLiteral("Manufacturer String: %1\n").arg(QString::fromWCharArray(text));
    }
    if (api()->get_product_string(dev, text, kStringMax) == 0) {
        text[kStringMax] = L'\0';
        qDebug().noquote() << QStringLiteral("Product String     : %1\n").arg(QString::fromWCharArray(text));
    }
}

// The worker's part while the state machine runs: progress every 150 ms
// until the event handler ends the job. The flag is re-checked under the
// emission lock after each sleep so that nothing follows the result.
void wait_for_job_end()
{
    std::unique_lock<std::mutex> lock(g_report);
    UpgradeHid *u = UpgradeHid::get_instance();
    if (g_running.load() && g_signals)
        emit_progress(u->progress());
    while (g_running.load()) {
        g_wake.wait_for(lock, std::chrono::milliseconds(kProgressStepMs));
        if (!g_running.load() || !g_signals)
            continue;
        const int value = u->progress();
        emit_progress(value);
        if (value < kProgressMax)
            _upgrade_hid_set_progress(value + 1);
    }
}

void start_running(bool with_signals)
{
    std::lock_guard<std::mutex> lock(g_report);
    g_signals = with_signals;
    g_running.store(true);
    if (with_signals)
        set_and_emit_progress(kProgressStart);
}

// Steps shared by both entries once the boot loader is open: programs from
// flash address 0x8000 the image from offset 0x8000, rounded up to a page.
void run_job(hid_device *dev, int size, bool with_signals)
{
    g_dev.store(dev);
    start_running(with_signals);
    log_device_strings(dev);

    iap_init(&g_ctx, iap_cmd_tx, iap_event);
    iap_set_image(&g_ctx, g_image, sizeof(g_image));
    std::thread rx(receive_loop);
    std::thread timer(timer_loop);

    const uint32_t length = ((static_cast<uint32_t>(size) + 255) & kLengthMask) - kHidImageSkip;
    if (iap_start(&g_ctx, kHidImageSkip, length, kFlashBase) != 0)
        iap_event(IAP_EVT_CMD_ERROR);
    wait_for_job_end();

    // Both threads end before the device goes, so a later job starts clean.
    iap_stop(&g_ctx);
    rx.join();
    timer.join();
    g_dev.store(nullptr);
    api()->close(dev);
    api()->exit();
}

// Reads the image and refuses what cannot be programmed, before anything is
// sent to the device. Returns the size or 0.
int load_image(char *path)
{
    const int size = _read_img_file(path);
    if (size == 0)
        return 0;
    if (size <= kHidImageSkip) {
        qDebug("Image file is too small: %d bytes; the first %d bytes are not programmed, so it must be larger",
               size, kHidImageSkip);
        return 0;
    }
    qDebug("OTA file size is %d\r\n", size);
    return size;
}

bool init_library()
{
    if (api()->init() == 0)
        return true;
    qDebug("hid_init err!");
    return false;
}

hid_device *open_boot_or_fail()
{
    hid_device *dev = open_boot_loader();
    if (dev == nullptr) {
        qDebug("PID:9999, VID:8888 get failed\n");
        api()->exit();
    }
    return dev;
}

void log_banner()
{
    qDebug("2.4G device IAP upgrade over USB HID");
    qDebug("HID library: hidapi %s", HID_API_VERSION_STR);
}

} // namespace

void _upgrade_hid_set_progress(int value)
{
    UpgradeHid::get_instance()->m_progress.store(value);
}

UpgradeHid *UpgradeHid::s_instance = nullptr;
QMutex UpgradeHid::s_mutex;

UpgradeHid::UpgradeHid(QObject *parent) : QObject(parent) {}

UpgradeHid *UpgradeHid::get_instance()
{
    QMutexLocker locker(&s_mutex);
    if (s_instance == nullptr)
        s_instance = new UpgradeHid();
    return s_instance;
}

void UpgradeHid::destroy_instance()
{
    QMutexLocker locker(&s_mutex);
    if (s_instance == nullptr)
        return;
    qDebug("delete UpgradeHid");
    delete s_instance;
    s_instance = nullptr;
}

QString UpgradeHid::failed_step()
{
    std::lock_guard<std::mutex> lock(g_failed_lock);
    return g_failed_text;
}

int read_img_file(char *path)
{
    std::unique_lock<std::mutex> job(g_job, std::try_to_lock);
    if (!job.owns_lock()) {
        qDebug("IAP is busy!");
        return 0;
    }
    return _read_img_file(path);
}

int upgrade_hid_dev(char *path)
{
    std::unique_lock<std::mutex> job(g_job, std::try_to_lock);
    if (!job.owns_lock()) {
        // Whoever started this job waits for its result like any other.
        fail_job("IAP is busy!", kStepBusy);
        return -1;
    }
    keep_failed_step(QString());
    UpgradeHid::get_instance();
    {
        std::lock_guard<std::mutex> lock(g_report);
        g_signals = true;
        set_and_emit_progress(0);
    }
    log_banner();
    const int size = load_image(path);
    if (size == 0) {
        fail_job(nullptr, kStepImage);
        return -1;
    }
    if (!init_library()) {
        fail_job(nullptr, kStepLibrary);
        return -1;
    }
    switch_to_boot_loader();
    hid_device *dev = open_boot_or_fail();
    if (dev == nullptr) {
        fail_job(nullptr, kStepBootLoader);
        return -1;
    }
    run_job(dev, size, true);
    qDebug("upgread ok\n");
    return 0;
}

int upgrade_hid_dev_boot(char *path)
{
    std::unique_lock<std::mutex> job(g_job, std::try_to_lock);
    if (!job.owns_lock()) {
        fail_job("IAP is busy!", kStepBusy);
        return -1;
    }
    keep_failed_step(QString());
    const int size = load_image(path);
    if (size == 0) {
        fail_job(nullptr, kStepImage);
        return -1;
    }
    if (!init_library()) {
        fail_job(nullptr, kStepLibrary);
        return -1;
    }
    hid_device *dev = open_boot_or_fail();
    if (dev == nullptr) {
        fail_job(nullptr, kStepBootLoader);
        return -1;
    }
    run_job(dev, size, false);
    qDebug("boot upgread ok!!!\n");
    return 0;
}
