#pragma once
// Images of the AVD stage for the engine tests: Intel-HEX text built from
// byte blocks at flash addresses, and the AVD folder of a test package.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <cstdint>

#include "support/enginerecorder.h"

namespace avdtest {

struct Block {
    uint32_t address;
    QByteArray data;
};

// Intel HEX: 16-byte data records, an extended linear address record
// whenever the upper 16 address bits change, an end-of-file record.
QByteArray hexImage(const QList<Block> &blocks);

// Writes name with content into dir (created when missing); returns the path.
QString writeFile(const QString &dir, const QString &name, const QByteArray &content);

// The engine's signals, recorded as they are emitted.
using SignalLog = testsupport::EngineRecorder;

}  // namespace avdtest
