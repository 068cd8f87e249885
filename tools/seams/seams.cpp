/*
 * Fills the program's two hooks: the HID environment hook configures and returns the simulated
 * device, and the extra-ports gate is seams_live itself, so neither seam is honoured when the
 * process runs from an installed location.
 */
#include "seams.h"

#include <QCoreApplication>

#include "app/appdir.h"
#include "hid/hidapi_table.h"
#include "hid_sim.h"
#include "transport/portlist.h"

namespace {

const _cv_hid_api_t *simulated_device(const char *value)
{
    if (!seams_live())
        return nullptr;
    hid_sim_configure(QString::fromLocal8Bit(value));
    return hid_sim_api();
}

}  // namespace

bool seams_live()
{
    if (QCoreApplication::instance() == nullptr)
        return true;
    return !appdir_is_installed(QCoreApplication::applicationDirPath());
}

void seams_install()
{
    cv_hid_set_env_hook(simulated_device);
    portlist_set_extra_ports_gate(seams_live);
}
