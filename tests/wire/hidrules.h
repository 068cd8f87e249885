#pragma once
// Reads the HID transcript of an IAP job (tests/hid/fixtures/*.wire) with the
// test-side codec alone and holds it to the protocol's tables: the switch
// to the boot loader as a HUP frame in an output report, then unlock, one
// erase per 4 KiB sector before its pages, every 256-byte page as pieces of
// 53, 53, 53, 53 and 44 bytes at consecutive addresses (frames longer than
// 63 bytes cut at 63), a check of the whole region and a reboot; and one
// sound answer per command (a page answered once), the check's answer
// carrying the CRC-32 (no final inversion) of what was written.
#include <QByteArray>
#include <QList>
#include <QStringList>

namespace hidrules {

// Every rule broken, one line each; empty when both streams keep them all.
QStringList check(const QList<QByteArray> &written, const QList<QByteArray> &read);

}  // namespace hidrules
