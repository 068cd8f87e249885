/*
 * Turns a transcript into fixture text and back, compares two transcripts, and joins these in
 * replay(). format() writes each block as 32-byte hex lines, folding runs of equal lines into a
 * repeat count; parse() reverses that and then checks each block against the size its header
 * declares; firstDifference() reports the first mismatch with the bytes around it. replay() either
 * writes the fixture, when recording is asked for and not refused, or parses it and compares the
 * fresh run with it.
 */
#include "support/wiretranscript.h"

#include <QFile>
#include <QSaveFile>
#include <QStringList>

namespace wiretranscript {

namespace {
// Bytes per hex line; the last line of a block may be shorter.
constexpr int kLineBytes = 32;
constexpr int kContextBytes = 8;

// Hex of up to kContextBytes on each side of at, with the byte at at bracketed: for 20 bytes and
// at 10 it shows bytes 2 to 17. When at is past the end, as for 5 bytes and at 5, it shows bytes 0
// to 4 followed by [end].
QString hexAround(const QByteArray &b, int at)
{
    const int from = qMax(0, at - kContextBytes);
    const int to = qMin(b.size(), at + kContextBytes);
    QString s;
    for (int i = from; i < to; ++i) {
        if (i == at)
            s += '[';
        s += QString::asprintf("%02x", static_cast<uint8_t>(b[i]));
        if (i == at)
            s += ']';
        if (i + 1 < to)
            s += ' ';
    }
    if (at >= b.size())
        s += " [end]";
    return s;
}
}  // namespace

QByteArray format(const Transcript &t, const QString &heading)
{
    QByteArray out;
    for (const QString &line : heading.split('\n'))
        out += "# " + line.toUtf8() + '\n';
    for (const Stream &s : t) {
        out += '[' + s.name.toUtf8() + "]\n";
        for (const Block &b : s.blocks) {
            out += "@ " + b.label.toUtf8() + ' ' + QByteArray::number(b.bytes.size()) + '\n';
            QByteArray previous;
            int repeats = 0;
            // A line equal to the one before is counted, not written. For 100 zero bytes: one
            // 32-byte line, two repeats, then a 4-byte line, so the output is that line, "* 2" and
            // the short line; a pending count is flushed before the next different line or at the
            // block's end.
            for (int at = 0; at < b.bytes.size(); at += kLineBytes) {
                const QByteArray line = b.bytes.mid(at, kLineBytes).toHex();
                if (line == previous) {
                    ++repeats;
                    continue;
                }
                if (repeats > 0)
                    out += "* " + QByteArray::number(repeats) + '\n';
                repeats = 0;
                out += line + '\n';
                previous = line;
            }
            if (repeats > 0)
                out += "* " + QByteArray::number(repeats) + '\n';
        }
    }
    return out;
}

bool parse(const QByteArray &text, Transcript *out, QString *error)
{
    // Two passes: the first builds the streams and blocks, the second compares each block with the
    // size declared in its header.
    out->clear();
    QByteArray last;
    int lineNo = 0;
    const auto fail = [&](const char *what) {
        *error = QString("line %1: %2").arg(lineNo).arg(what);
        return false;
    };
    for (const QByteArray &raw : text.split('\n')) {
        ++lineNo;
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[') && line.endsWith(']')) {
            out->append(Stream{QString::fromUtf8(line.mid(1, line.size() - 2)), {}});
            continue;
        }
        if (out->isEmpty())
            return fail("bytes before the first stream");
        Stream &s = out->last();
        if (line.startsWith("@ ")) {
            // The label is the text between "@ " and the last space: "@ 115200 8N1 1030" gives
            // "115200 8N1". The count is only read in the second pass.
            const int space = line.lastIndexOf(' ');
            s.blocks.append(Block{QString::fromUtf8(line.mid(2, space - 2)), {}});
            continue;
        }
        if (s.blocks.isEmpty())
            return fail("bytes before the first block");
        if (line.startsWith("* ")) {
            bool ok = false;
            const int n = line.mid(2).toInt(&ok);
            // A repeat copies the last hex line read, so it needs one before it; "* 3" appends
            // that line's bytes three more times.
            if (!ok || n < 1 || last.isEmpty())
                return fail("bad repeat");
            for (int i = 0; i < n; ++i)
                s.blocks.last().bytes += last;
            continue;
        }
        last = QByteArray::fromHex(line);
        // fromHex() skips what it cannot read, so a line that is not whole pairs of hex digits
        // decodes to fewer than half its length.
        if (last.size() * 2 != line.size())
            return fail("not hex");
        s.blocks.last().bytes += last;
    }
    // The declared sizes: a cut file must not pass as a shorter run.
    lineNo = 0;
    // lineNo restarts so that a size mismatch names the header's line. stream and block step
    // through the entries the first pass made, in the same order.
    int stream = -1;
    int block = 0;
    for (const QByteArray &raw : text.split('\n')) {
        ++lineNo;
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            ++stream;
            block = 0;
        } else if (line.startsWith("@ ")) {
            const int declared = line.mid(line.lastIndexOf(' ') + 1).toInt();
            if ((*out)[stream].blocks[block++].bytes.size() != declared)
                return fail("block size differs from its header");
        }
    }
    return true;
}

QString firstDifference(const Transcript &expected, const Transcript &actual)
{
    for (int si = 0; si < qMax(expected.size(), actual.size()); ++si) {
        if (si >= expected.size())
            return QString("unexpected stream %1").arg(actual[si].name);
        if (si >= actual.size())
            return QString("stream %1 missing").arg(expected[si].name);
        const Stream &e = expected[si];
        const Stream &a = actual[si];
        if (e.name != a.name)
            return QString("stream %1: expected %2").arg(a.name, e.name);
        qint64 before = 0;   // bytes of the stream before this block
        for (int bi = 0; bi < qMax(e.blocks.size(), a.blocks.size()); ++bi) {
            if (bi >= e.blocks.size())
                return QString("[%1] block %2 (%3, %4 bytes) is extra, at stream byte %5")
                    .arg(e.name).arg(bi).arg(a.blocks[bi].label).arg(a.blocks[bi].bytes.size()).arg(before);
            if (bi >= a.blocks.size())
                return QString("[%1] block %2 (%3, %4 bytes) is missing, at stream byte %5")
                    .arg(e.name).arg(bi).arg(e.blocks[bi].label).arg(e.blocks[bi].bytes.size()).arg(before);
            const Block &eb = e.blocks[bi];
            const Block &ab = a.blocks[bi];
            if (eb.label != ab.label)
                return QString("[%1] block %2 at stream byte %3: line setting %4, expected %5")
                    .arg(e.name).arg(bi).arg(before).arg(ab.label, eb.label);
            if (eb.bytes != ab.bytes) {
                // at stops at the first differing byte or at the shorter length. With 10 expected
                // and 12 actual bytes, the first 10 equal, at is 10 and the expected side shows
                // [end].
                int at = 0;
                while (at < eb.bytes.size() && at < ab.bytes.size() && eb.bytes[at] == ab.bytes[at])
                    ++at;
                return QString("[%1] block %2 (%3), byte %4 of %5 (stream byte %6):\n  expected %7\n  actual   %8"
                               "\n  (block lengths: expected %9, actual %10)")
                    .arg(e.name).arg(bi).arg(eb.label).arg(at).arg(eb.bytes.size()).arg(before + at)
                    .arg(hexAround(eb.bytes, at), hexAround(ab.bytes, at))
                    .arg(eb.bytes.size()).arg(ab.bytes.size());
            }
            before += eb.bytes.size();
        }
    }
    return QString();
}

bool recording()
{
    return qEnvironmentVariableIntValue("BREVANT_WIRE_RECORD") == 1;
}

QString recordingRefusal()
{
    // Any value, even 0, can be refused below; recording() alone needs 1.
    if (!qEnvironmentVariableIsSet("BREVANT_WIRE_RECORD"))
        return QString();
    if (qgetenv("CI") == "true")
        return QStringLiteral("BREVANT_WIRE_RECORD is refused under CI=true: a run there compares, never records");
    if (qEnvironmentVariableIsSet(kUnderTestCommandEnv))
        return QStringLiteral("BREVANT_WIRE_RECORD is refused in the test command: a test compares, never "
                              "records (record with scripts/record-wire.sh)");
    return QString();
}

QString replay(const QString &path, const Transcript &t, const QString &heading)
{
    // The refusal is checked before recording(), so no fixture is written under CI or the test
    // command.
    const QString refusal = recordingRefusal();
    if (!refusal.isEmpty())
        return refusal;
    if (recording()) {
        // QSaveFile replaces the fixture only on commit(), so a failed write leaves the old one
        // untouched.
        QSaveFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(format(t, heading)) < 0 || !f.commit())
            return QString("cannot write %1").arg(path);
        qInfo("recorded %s", qPrintable(path));
        return QString();
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString("no fixture %1 (BREVANT_WIRE_RECORD=1 records it)").arg(path);
    Transcript expected;
    QString error;
    if (!parse(f.readAll(), &expected, &error))
        return QString("%1: %2").arg(path, error);
    const QString diff = firstDifference(expected, t);
    return diff.isEmpty() ? QString() : QString("%1 differs: %2").arg(path, diff);
}

}  // namespace wiretranscript
