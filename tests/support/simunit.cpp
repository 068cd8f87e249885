/*
 * Runs one simulated unit, always index 0 of a unitsim::UnitSimulator. start() parses the item
 * text, adds the unit and starts the simulator; a Published object then exports the unit's device
 * path in BREVANT_EXTRA_PORTS, which the destructor unsets.
 */
#include "simunit.h"

#include <QtGlobal>

#include "unit_config.h"

namespace testsupport {

SimUnit::~SimUnit()
{
    // Unset whenever the object was made Published, even if start() failed or never ran.
    if (m_published)
        qunsetenv("BREVANT_EXTRA_PORTS");
}

bool SimUnit::start(const std::string &items)
{
    unitsim::UnitConfig config;
    std::string error;
    if (!unitsim::parse_unit_items(items, &config, &error) || m_sim.add_unit(config, &error) < 0
        || !m_sim.start(&error)) {
        qWarning("simulator: %s", error.c_str());
        return false;
    }
    if (m_published)
        qputenv("BREVANT_EXTRA_PORTS", path().toLocal8Bit());
    return true;
}

QString SimUnit::path() const
{
    return QString::fromStdString(m_sim.device_path(0));
}

int SimUnit::framesReceived()
{
    int n = 0;
    for (const auto &e : m_sim.journal(0)) {
        if (e.kind == unitsim::JournalEntry::FrameIn)
            ++n;
    }
    return n;
}

void SimUnit::set_option(const std::string &key, const std::string &value)
{
    m_sim.with_unit(0, [&](unitsim::UnitModel &u) { u.config().options[key] = value; });
}

void SimUnit::unplug()
{
    m_sim.unplug(0);
}

}  // namespace testsupport
