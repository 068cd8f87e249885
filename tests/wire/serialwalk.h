#pragma once
// Reads a serial wire transcript (tests/upgrade/fixtures/*.wire) with the
// test-side codec alone: every byte to the unit must belong to a program-side
// HUP frame, a boot-ROM or preloader command of the AVD chip or RTX module,
// or a flash-loader packet with a good CRC; every byte from the unit to a
// unit-side HUP frame, a boot-ROM answer or a confirmation packet. The
// events found are then held to the protocol's tables (serialrules.h).
#include <QList>
#include <QString>

#include "wire_bytes.h"

namespace serialwalk {

struct Event {
    enum Kind { HupFrame, BootCommand, BootImage, Packet, BootAnswer };
    Kind kind = HupFrame;
    int baud = 0;           // to the unit: the line speed it was sent at
    uint8_t cmd = 0;        // HUP command; boot byte; packet primitive
    wire::Bytes bytes;      // HUP or packet payload; image; boot command bytes
    size_t offset = 0;      // where in the stream it starts
};

// One stream's bytes with the line speed of each.
struct Line {
    wire::Bytes bytes;
    std::vector<int> bauds;
};

// The events of the program's stream; false and *error (naming the offset)
// when a byte fits none of them.
bool walk_to_unit(const Line &line, QList<Event> *events, QString *error);
// The events of the unit's stream, read with what the program sent (the
// images whose XOR the boot ROM answers, the requests whose confirmations
// come back).
bool walk_from_unit(const Line &line, const QList<Event> &sent, QList<Event> *events, QString *error);

}  // namespace serialwalk
