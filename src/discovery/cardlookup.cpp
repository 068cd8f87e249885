#include "discovery/cardlookup.h"

#include <atomic>

#include "ui/uimanage.h"

namespace {
std::atomic<bool (*)(const QString &)> g_lookup{nullptr};
} // namespace

bool discovery_port_has_card(const QString &port)
{
    if (auto lookup = g_lookup.load())
        return lookup(port);
    // Asked from the scanning thread: never create the manager here (it
    // belongs to the GUI thread). Without a manager no port has a card.
    if (UiManage *manager = UiManage::existing_instance())
        return manager->is_exists(port);
    return false;
}

void discovery_set_card_lookup(bool (*lookup)(const QString &port))
{
    g_lookup.store(lookup);
}
