#pragma once
// One simulated serial unit on a thread of its own, for the window tests.
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QtGlobal>
#include <string>

#include "unit_config.h"
#include "unit_simulator.h"

class SimUnit
{
public:
    // Published: discovery sees the unit's port (BREVANT_EXTRA_PORTS) while
    // the object lives. Private: only code handed the path reaches it.
    enum Visibility { Published, Private };
    explicit SimUnit(Visibility visibility = Published) : m_published(visibility == Published) {}
    ~SimUnit()
    {
        if (m_published)
            qunsetenv("BREVANT_EXTRA_PORTS");
    }

    bool start(const std::string &items)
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
    QString path() const { return QString::fromStdString(m_sim.device_path(0)); }
    void set_option(const std::string &key, const std::string &value)
    {
        m_sim.with_unit(0, [&](unitsim::UnitModel &u) { u.config().options[key] = value; });
    }
    void unplug() { m_sim.unplug(0); }
    unitsim::UnitSimulator &sim() { return m_sim; }

private:
    bool m_published;
    unitsim::UnitSimulator m_sim;
};

// Descriptors of this process open on path.
inline int open_descriptors(const QString &path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    int n = 0;
    for (const QFileInfo &fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        if (fd.symLinkTarget() == target)
            ++n;
    return n;
}
