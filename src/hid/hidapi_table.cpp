#include "hid/hidapi_table.h"

#include "hid/hid_sim.h"

#include <QDebug>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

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
std::once_flag g_envOnce;

const _cv_hid_api_t *default_table()
{
    const char *sim = std::getenv(kHidSimEnv);
    if (sim == nullptr || *sim == '\0')
        return &kHidapiTable;
    hid_sim_configure(QString::fromLocal8Bit(sim));
    qDebug().noquote() << QStringLiteral("HID: simulated device in use (%1=%2)")
                              .arg(QLatin1String(kHidSimEnv), QString::fromLocal8Bit(sim));
    return hid_sim_api();
}

} // namespace

const _cv_hid_api_t *cv_hid_api()
{
    const _cv_hid_api_t *api = g_api.load(std::memory_order_acquire);
    if (api != nullptr)
        return api;
    std::call_once(g_envOnce, [] {
        const _cv_hid_api_t *expected = nullptr;
        g_api.compare_exchange_strong(expected, default_table(), std::memory_order_acq_rel);
    });
    return g_api.load(std::memory_order_acquire);
}

void cv_hid_set_api(const _cv_hid_api_t *api)
{
    g_api.store(api != nullptr ? api : &kHidapiTable, std::memory_order_release);
}

const _cv_hid_api_t *cv_hid_api_hidapi()
{
    return &kHidapiTable;
}
