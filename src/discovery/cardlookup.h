#pragma once
#include <QString>

// Whether a device card is already open for a serial port; discovery does not
// probe such a port.
bool discovery_port_has_card(const QString &port);

// Replaces the lookup (tests); nullptr restores the built-in one.
void discovery_set_card_lookup(bool (*lookup)(const QString &port));
