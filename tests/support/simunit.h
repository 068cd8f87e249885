#pragma once
// One simulated serial unit on a pseudo-terminal, served by a thread of its
// own (tools/unitsim), for tests that run the real engines and windows.
#include <QString>
#include <string>

#include "unit_simulator.h"

namespace testsupport {

class SimUnit
{
public:
    // Published: discovery sees the unit's port (BREVANT_EXTRA_PORTS) while
    // the object lives. Private: only code handed the path reaches it.
    enum Visibility { Published, Private };
    explicit SimUnit(Visibility visibility = Private) : m_published(visibility == Published) {}
    ~SimUnit();
    SimUnit(const SimUnit &) = delete;
    SimUnit &operator=(const SimUnit &) = delete;

    // items: the simulator's --unit text (type=...,sn=...,fault=...).
    bool start(const std::string &items);
    QString path() const;
    unitsim::UnitSimulator &sim() { return m_sim; }
    // HUP frames the unit received, accepted or not.
    int framesReceived();
    void set_option(const std::string &key, const std::string &value);
    void unplug();

private:
    bool m_published;
    unitsim::UnitSimulator m_sim;
};

}  // namespace testsupport
