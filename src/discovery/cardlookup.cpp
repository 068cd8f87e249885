/*
 * Keeps the card lookup in one atomic pointer, read by the scanning thread while another thread
 * sets or clears it.
 */
#include "discovery/cardlookup.h"

#include <atomic>

namespace {
std::atomic<bool (*)(const QString &)> g_lookup{nullptr};
} // namespace

bool discovery_port_has_card(const QString &port)
{
    if (auto lookup = g_lookup.load())
        return lookup(port);
    return false;
}

void discovery_set_card_lookup(bool (*lookup)(const QString &port))
{
    g_lookup.store(lookup);
}

void discovery_unset_card_lookup(bool (*lookup)(const QString &port))
{
    // On a mismatch only the local copy of lookup is overwritten; the registered pointer stays.
    g_lookup.compare_exchange_strong(lookup, nullptr);
}
