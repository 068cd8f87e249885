#pragma once
// Wire transcripts: every byte of one run, per direction, kept as a text
// fixture and compared byte for byte with a fresh run.
//
// A transcript is a list of streams (e.g. "to-unit", "from-unit"), each a
// list of blocks; a block is a label (the line setting of a serial segment,
// "report" for a HID report) and its bytes. The file holds one section per
// stream:
//
//   [to-unit]
//   @ 115200 8N1 1030
//   bbdd0a...          (32 bytes per line, hex)
//   * 3                (the line above, three more times)
//
// Fixtures are only ever written on request: with BREVANT_WIRE_RECORD=1 the
// replay programs write what the run sent instead of comparing it, when run
// by scripts/record-wire.sh. Under CI=true and in the test command (CTest
// sets kUnderTestCommandEnv for every test) the variable fails the replay
// with a clear message: a test that records would pass whatever it sent.
#include <QByteArray>
#include <QList>
#include <QString>

namespace wiretranscript {

struct Block {
    QString label;
    QByteArray bytes;
};

struct Stream {
    QString name;
    QList<Block> blocks;
};

using Transcript = QList<Stream>;

QByteArray format(const Transcript &t, const QString &heading);
// False (and *error) when the text is no transcript.
bool parse(const QByteArray &text, Transcript *out, QString *error);
// Empty when equal; otherwise where the two first differ, readably: the
// stream, the block and its label, the offset, and the bytes around it.
QString firstDifference(const Transcript &expected, const Transcript &actual);

// Set by the test command (tests/CMakeLists.txt) for every test it runs.
constexpr char kUnderTestCommandEnv[] = "BREVANT_UNDER_TEST_COMMAND";

// True when BREVANT_WIRE_RECORD is set to 1.
bool recording();
// Why BREVANT_WIRE_RECORD (set to anything) may not record here; empty when
// it is not set or may.
QString recordingRefusal();
// Reads the fixture at path, or (recording) writes t there. Empty when the
// fixture matches or was written; otherwise why not (recordingRefusal()
// among the reasons).
QString replay(const QString &path, const Transcript &t, const QString &heading);

}  // namespace wiretranscript
