/*
 * Turns byte blocks at 32-bit flash addresses into Intel-HEX text and writes fixture files.
 * hexImage cuts each block into 16-byte slices and, before the first slice and whenever the upper
 * 16 address bits change, emits an extended linear address record; each slice becomes a data
 * record carrying the lower 16 bits, and an end-of-file record closes the text. record() frames
 * each line and adds its checksum.
 */
#include "support/avdfixture.h"

#include <QDir>
#include <QFile>


namespace avdtest {

namespace {
constexpr int kRecordBytes = 16;
constexpr uint8_t kData = 0x00;
constexpr uint8_t kEnd = 0x01;
constexpr uint8_t kExtLinear = 0x04;

// Line layout: byte count, 16-bit address high byte first, type, data, then a checksum making all
// bytes sum to zero modulo 256; for the end record the bytes 00 00 00 01 sum to 1, giving
// ":00000001FF".
QByteArray record(uint8_t type, uint16_t address, const QByteArray &data)
{
    QByteArray raw;
    raw.append(static_cast<char>(data.size()));
    raw.append(static_cast<char>(address >> 8));
    raw.append(static_cast<char>(address));
    raw.append(static_cast<char>(type));
    raw.append(data);
    uint8_t sum = 0;
    for (char c : raw)
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    raw.append(static_cast<char>(static_cast<uint8_t>(0x100 - sum)));
    return ":" + raw.toHex().toUpper() + "\n";
}
}  // namespace

QByteArray hexImage(const QList<Block> &blocks)
{
    QByteArray out;
    // No value of address >> 16 can equal this start value, so the first slice always gets an
    // extended address record.
    uint32_t upper = 0xFFFFFFFFu;
    for (const Block &b : blocks) {
        for (int off = 0; off < b.data.size(); off += kRecordBytes) {
            // For example, a slice at 0x08000010 gets an extended record with data 08 00, then a
            // data record at 0x0010.
            const uint32_t address = b.address + static_cast<uint32_t>(off);
            if ((address >> 16) != upper) {
                upper = address >> 16;
                QByteArray ext;
                ext.append(static_cast<char>(upper >> 8));
                ext.append(static_cast<char>(upper));
                out += record(kExtLinear, 0, ext);
            }
            out += record(kData, static_cast<uint16_t>(address), b.data.mid(off, kRecordBytes));
        }
    }
    out += record(kEnd, 0, QByteArray());
    return out;
}

// The path is returned whether or not the directory or the write succeeded.
QString writeFile(const QString &dir, const QString &name, const QByteArray &content)
{
    QDir().mkpath(dir);
    const QString path = dir + "/" + name;
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
    return path;
}

}  // namespace avdtest
