/*
 * Builds two tables of hidapi entry points: one points straight at the library, and the guarded
 * one is what every caller receives from cv_hid_api(). Each guarded entry looks up the back end
 * through cv_hid_backend() at call time, so a table installed later takes effect at once. Calls on
 * library-wide state run under g_callLock, which also guards the g_users count that decides when
 * init and exit really reach the back end. The back end is picked once, on first use, from the
 * environment variable and the hook, unless cv_hid_set_api installs one.
 */
#include "hid/hidapi_table.h"

#include <QDebug>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

// The initialisation is positional, so the entries must stay in the field order of _cv_hid_api_t.
const _cv_hid_api_t kHidapiTable = {
    hid_init,
    hid_exit,
    hid_enumerate,
    hid_free_enumeration,
    hid_open,
    hid_close,
    hid_write,
    hid_read,
    hid_read_timeout,
    hid_get_manufacturer_string,
    hid_get_product_string,
    hid_get_serial_number_string,
};

std::atomic<const _cv_hid_api_t *> g_api{nullptr};
std::atomic<cv_hid_env_hook_t> g_envHook{nullptr};
std::once_flag g_envOnce;

// Orders the calls on the library's shared state; also guards g_users.
std::mutex g_callLock;
int g_users = 0;

const _cv_hid_api_t *default_table()
{
    const char *sim = std::getenv(kHidSimEnv);
    // An empty value counts as unset.
    if (sim == nullptr || *sim == '\0')
        return &kHidapiTable;
    const cv_hid_env_hook_t hook = g_envHook.load(std::memory_order_acquire);
    // If no hook is installed, or the hook returns null for the value, the real library is used
    // and a warning is logged.
    const _cv_hid_api_t *simulated = hook != nullptr ? hook(sim) : nullptr;
    if (simulated == nullptr) {
        qWarning().noquote() << QStringLiteral("HID: %1 ignored: this program has no test seams (an installed "
                                               "program never has), the real device is used")
                                    .arg(QLatin1String(kHidSimEnv));
        return &kHidapiTable;
    }
    qDebug().noquote() << QStringLiteral("HID: simulated device in use (%1=%2)")
                              .arg(QLatin1String(kHidSimEnv), QString::fromLocal8Bit(sim));
    return simulated;
}

const _cv_hid_api_t *backend()
{
    return cv_hid_backend();
}

int guarded_init()
{
    const _cv_hid_api_t *api = backend();
    std::lock_guard<std::mutex> lock(g_callLock);
    // Only the first user initialises. With g_users at 0, init runs and the count becomes 1; a
    // second user just raises it to 2. A failing init leaves the count at 0, so the next call
    // tries again.
    if (g_users == 0) {
        const int rc = api->init();
        if (rc != 0)
            return rc;
    }
    ++g_users;
    return 0;
}

int guarded_exit()
{
    const _cv_hid_api_t *api = backend();
    std::lock_guard<std::mutex> lock(g_callLock);
    if (g_users == 0)
        return 0; // nothing of ours to release
    // With two users, the first exit only drops the count to 1; the second brings it to 0 and
    // calls the back end's exit.
    if (--g_users > 0)
        return 0; // still in use elsewhere
    return api->exit();
}

hid_device_info *guarded_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    const _cv_hid_api_t *api = backend();
    std::lock_guard<std::mutex> lock(g_callLock);
    return api->enumerate(vendor_id, product_id);
}

void guarded_free_enumeration(hid_device_info *devs)
{
    const _cv_hid_api_t *api = backend();
    std::lock_guard<std::mutex> lock(g_callLock);
    api->free_enumeration(devs);
}

hid_device *guarded_open(unsigned short vendor_id, unsigned short product_id, const wchar_t *serial_number)
{
    const _cv_hid_api_t *api = backend();
    std::lock_guard<std::mutex> lock(g_callLock);
    return api->open(vendor_id, product_id, serial_number);
}

void guarded_close(hid_device *dev)
{
    const _cv_hid_api_t *api = backend();
    std::lock_guard<std::mutex> lock(g_callLock);
    api->close(dev);
}

int pass_write(hid_device *dev, const unsigned char *data, size_t length)
{
    return backend()->write(dev, data, length);
}

int pass_read(hid_device *dev, unsigned char *data, size_t length)
{
    return backend()->read(dev, data, length);
}

int pass_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    return backend()->read_timeout(dev, data, length, milliseconds);
}

int guarded_manufacturer(hid_device *dev, wchar_t *string, size_t maxlen)
{
    const _cv_hid_api_t *api = backend();
    std::lock_guard<std::mutex> lock(g_callLock);
    return api->get_manufacturer_string(dev, string, maxlen);
}

int guarded_product(hid_device *dev, wchar_t *string, size_t maxlen)
{
    const _cv_hid_api_t *api = backend();
    std::lock_guard<std::mutex> lock(g_callLock);
    return api->get_product_string(dev, string, maxlen);
}

int guarded_serial(hid_device *dev, wchar_t *string, size_t maxlen)
{
    const _cv_hid_api_t *api = backend();
    std::lock_guard<std::mutex> lock(g_callLock);
    return api->get_serial_number_string(dev, string, maxlen);
}

const _cv_hid_api_t kGuardedTable = {
    guarded_init,
    guarded_exit,
    guarded_enumerate,
    guarded_free_enumeration,
    guarded_open,
    guarded_close,
    pass_write,
    pass_read,
    pass_read_timeout,
    guarded_manufacturer,
    guarded_product,
    guarded_serial,
};

} // namespace

const _cv_hid_api_t *cv_hid_api()
{
    return &kGuardedTable;
}

const _cv_hid_api_t *cv_hid_backend()
{
    const _cv_hid_api_t *api = g_api.load(std::memory_order_acquire);
    if (api != nullptr)
        return api;
    // call_once makes the environment read happen once even when several threads race here. The
    // compare-exchange from null keeps any table that cv_hid_set_api stored in the meantime.
    std::call_once(g_envOnce, [] {
        const _cv_hid_api_t *expected = nullptr;
        g_api.compare_exchange_strong(expected, default_table(), std::memory_order_acq_rel);
    });
    return g_api.load(std::memory_order_acquire);
}

void cv_hid_set_api(const _cv_hid_api_t *api)
{
    std::lock_guard<std::mutex> lock(g_callLock);
    g_api.store(api != nullptr ? api : &kHidapiTable, std::memory_order_release);
    // The previous back end's count is dropped without calling its exit.
    g_users = 0;
}

void cv_hid_set_env_hook(cv_hid_env_hook_t hook)
{
    // The hook is read only by the first back-end lookup, so setting it after that lookup has no
    // effect.
    g_envHook.store(hook, std::memory_order_release);
}

const _cv_hid_api_t *cv_hid_api_hidapi()
{
    return &kHidapiTable;
}

int cv_hid_users()
{
    std::lock_guard<std::mutex> lock(g_callLock);
    return g_users;
}
