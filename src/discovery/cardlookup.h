#pragma once
#include <QString>

// Whether a device card is already open for a serial port; discovery does not
// probe such a port. The card manager registers the question when it is
// created (discovery knows nothing of windows); until then, or after it is
// taken back, no port has a card. Asked from discovery's scanning thread.
bool discovery_port_has_card(const QString &port);

// Registers the question; nullptr takes it back. The lookup must stay
// callable until it is taken back.
void discovery_set_card_lookup(bool (*lookup)(const QString &port));
// Takes the lookup back only if it is still the one registered (another
// registered meanwhile, e.g. by a test, stays).
void discovery_unset_card_lookup(bool (*lookup)(const QString &port));
