#include "discovery/cardlookup.h"

#include <atomic>

namespace {
std::atomic<bool (*)(const QString &)> g_lookup{nullptr};
} // namespace

bool discovery_port_has_card(const QString &port)
{
    if (auto lookup = g_lookup.load())
        return lookup(port);
    // The card manager answers this: UiManage::get_instance()->is_exists(port).
    // Until it is part of the build, no port has a card.
    return false;
}

void discovery_set_card_lookup(bool (*lookup)(const QString &port))
{
    g_lookup.store(lookup);
}
