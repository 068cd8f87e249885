#pragma once
// The protocol's tables applied to the events of a serial transcript
// (serialwalk.h): which HUP commands the program sends and with what
// payloads, the MCU and DSP packet numbering, the flash-loader requests and
// their confirmations, and the CRC-32 each CRC confirmation must carry for
// what was written.
#include <QList>
#include <QStringList>

#include "serialwalk.h"

namespace serialrules {

// Every rule broken, one line each; empty when the transcript keeps them all.
QStringList check(const QList<serialwalk::Event> &sent, const QList<serialwalk::Event> &answered);

}  // namespace serialrules
