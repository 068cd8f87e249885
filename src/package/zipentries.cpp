/*
 * Reads a ZIP archive's structure straight from its bytes. find_central_dir() finds the end record
 * in the last 22 + 65535 bytes and, when a field holds its all-ones marker, follows the ZIP64
 * locator to the 64-bit record. zip_walk_entries() reads the whole central directory into memory
 * and parses one header at a time. For each entry it gathers the other names from the central
 * Unicode path field and from the local header's name and Unicode path field, enforces the entry
 * count, total name bytes and total uncompressed size limits, and then hands the entry to the
 * visitor. The name and symlink checks run as visitors on this walk.
 */
#include "package/zipentries.h"

#include <QFile>
#include <QSet>

#include <limits>

namespace {
enum ZipSignature : quint32 {
    SigEndOfCentralDir = 0x06054b50,
    SigZip64EndOfCentralDir = 0x06064b50,
    SigZip64Locator = 0x07064b50,
    SigCentralDirHeader = 0x02014b50,
    SigLocalHeader = 0x04034b50,
};

enum ZipExtraId : quint16 {
    ExtraZip64 = 0x0001,
    ExtraUnicodePath = 0x7075,   // Info-ZIP: version, CRC-32 of the header name, UTF-8 name
};

// The fixed part of the end record. Its comment can add at most 0xFFFF bytes, which bounds the
// tail that has to be searched.
constexpr int kEocdFixedLen = 22;
constexpr int kEocdMaxCommentLen = 0xFFFF;
constexpr int kZip64LocatorLen = 20;
constexpr int kZip64EocdFixedLen = 56;
constexpr int kCentralHeaderFixedLen = 46;
constexpr int kLocalHeaderFixedLen = 30;
constexpr int kExtraHeaderLen = 4;
constexpr int kUnicodePathPrefixLen = 5;
constexpr qint64 kMaxCentralDirBytes = 64 * 1024 * 1024;
// A host of 3 in the upper byte of "version made by" means Unix attributes. The high 16 bits of
// the external attributes then hold the file mode, and type bits 0120000 mark a symbolic link.
constexpr quint32 kHostUnix = 3;
constexpr quint32 kUnixFileTypeMask = 0170000;
constexpr quint32 kUnixSymlinkType = 0120000;
// A 32-bit size or offset field holding this value means the real value sits in a ZIP64 field or
// record.
constexpr quint32 kZip64Marker32 = 0xFFFFFFFFu;

// Callers check that [at, at + width) lies inside b.
quint16 le16(const QByteArray &b, qint64 at)
{
    // Each byte is cast to quint8 first, so a char above 0x7F is not sign-extended before the
    // shift.
    return quint16(quint8(b[int(at)]) | (quint8(b[int(at + 1)]) << 8));
}

quint32 le32(const QByteArray &b, qint64 at)
{
    // For example, bytes 50 4B 05 06 give 0x06054b50, the end record signature.
    return quint32(le16(b, at)) | (quint32(le16(b, at + 2)) << 16);
}

quint64 le64(const QByteArray &b, qint64 at)
{
    return quint64(le32(b, at)) | (quint64(le32(b, at + 4)) << 32);
}

bool fail(QString *error, const QString &why)
{
    // error may be null when the caller wants only the result.
    if (error)
        *error = why;
    return false;
}

// Offsets and lengths come from the archive: compare without adding them,
// so that no value near the top of the range can overflow.
bool read_at(QIODevice &file, qint64 offset, qint64 len, QByteArray &out)
{
    const qint64 size = file.size();
    // For example, with size 100, offset 90 and len 20, the check 20 > 100 - 90 fails without ever
    // computing 90 + 20. A len near the qint64 maximum is refused the same way.
    if (offset < 0 || len < 0 || offset > size || len > size - offset || !file.seek(offset))
        return false;
    out = file.read(len);
    // A short read also counts as a failure.
    return out.size() == len;
}

// Offsets as signed values; anything beyond the signed range is out of any
// file and becomes -1.
qint64 to_offset(quint64 v)
{
    // For example, 0x8000000000000000 becomes -1, which read_at() and the local offset check in
    // the walk both refuse.
    return v > quint64(std::numeric_limits<qint64>::max()) ? -1 : qint64(v);
}

struct CentralDir
{
    qint64 offset = 0;
    qint64 size = 0;
    quint64 count = 0;
};

bool find_central_dir(QIODevice &file, CentralDir &cd, QString *error)
{
    // Only the last 22 bytes plus at most 65535 bytes of comment can hold the end record, so only
    // that tail is read. A file shorter than 22 bytes is refused.
    const qint64 tailLen = qMin<qint64>(file.size(), kEocdFixedLen + kEocdMaxCommentLen);
    QByteArray tail;
    if (tailLen < kEocdFixedLen || !read_at(file, file.size() - tailLen, tailLen, tail))
        return fail(error, QStringLiteral("not a ZIP archive (too short)"));
    qint64 eocd = -1;
    // The search runs backwards from the last position where a whole record fits, so the record
    // nearest the end wins even if the comment contains the signature.
    for (qint64 i = tail.size() - kEocdFixedLen; i >= 0; --i) {
        if (le32(tail, i) == SigEndOfCentralDir) {
            eocd = i;
            break;
        }
    }
    if (eocd < 0)
        return fail(error, QStringLiteral("not a ZIP archive (no end record)"));
    // The entry count, directory size and directory offset sit at bytes 10, 12 and 16 of the end
    // record.
    cd.count = le16(tail, eocd + 10);
    cd.size = le32(tail, eocd + 12);
    cd.offset = le32(tail, eocd + 16);
    // Any field at its all-ones value, 0xFFFF for the count or 0xFFFFFFFF for size or offset,
    // sends the read on to the ZIP64 record.
    const bool zip64 = cd.count == 0xFFFF || quint32(cd.size) == kZip64Marker32
        || quint32(cd.offset) == kZip64Marker32;
    if (!zip64)
        return true;
    // The 20-byte locator sits just before the end record. eocd is relative to the tail, so the
    // tail's start in the file is added back; a negative position then fails in read_at().
    const qint64 locatorAt = file.size() - tailLen + eocd - kZip64LocatorLen;
    QByteArray locator, record;
    if (!read_at(file, locatorAt, kZip64LocatorLen, locator) || le32(locator, 0) != SigZip64Locator)
        return fail(error, QStringLiteral("ZIP64 locator missing"));
    // The locator's 64-bit field at byte 8 holds the ZIP64 record's absolute offset.
    const qint64 recordAt = to_offset(le64(locator, 8));
    if (!read_at(file, recordAt, kZip64EocdFixedLen, record)
        || le32(record, 0) != SigZip64EndOfCentralDir)
        return fail(error, QStringLiteral("ZIP64 end record missing"));
    // Size and offset can become -1 through to_offset(), which the later read_at() refuses.
    cd.count = le64(record, 32);
    cd.size = to_offset(le64(record, 40));
    cd.offset = to_offset(le64(record, 48));
    return true;
}

// Names and sizes of one entry as the walk gathers them; the name budget is
// shared by the whole walk.
struct EntryScan
{
    QStringList names;
    qint64 *nameBytes = nullptr;
    bool overBudget = false;

    void add(const QString &name, qint64 bytes)
    {
        *nameBytes += bytes + 1;
        // Each name costs its byte length plus one, so the shared counter grows even for empty
        // names. Once past the limit, the name is dropped and overBudget tells the walk to fail.
        if (*nameBytes > kZipMaxNameBytes) {
            overBudget = true;
            return;
        }
        names << name;
    }
};

// Walks the extra fields of one header. Unicode path names are added to the
// scan; a ZIP64 field yields the uncompressed size and the local header
// offset where their fixed fields hold the marker. A field that runs past the
// end ends the walk: the tools ignore what they cannot parse, and no name can
// hide there.
void scan_extra(const QByteArray &extra, const quint32 fixed[3], EntryScan &scan, quint64 *uncompressed,
                qint64 *localOffset)
{
    qint64 at = 0;
    // At least a 4-byte id-and-size header must remain. The loop also stops once the name budget
    // is spent.
    while (extra.size() - at >= kExtraHeaderLen && !scan.overBudget) {
        const quint16 id = le16(extra, at);
        const qint64 size = le16(extra, at + 2);
        const qint64 body = at + kExtraHeaderLen;
        // A declared size running past the remaining bytes ends the walk, and the fields already
        // read keep their effect.
        if (size > extra.size() - body)
            return;
        // A Unicode path body is one version byte, four CRC bytes, then the name. A shorter body
        // is skipped, and the byte length is what counts against the budget.
        if (id == ExtraUnicodePath && size >= kUnicodePathPrefixLen) {
            const qint64 len = size - kUnicodePathPrefixLen;
            scan.add(QString::fromUtf8(extra.constData() + body + kUnicodePathPrefixLen, int(len)), len);
        } else if (id == ExtraZip64 && (uncompressed || localOffset)) {
            // Present in order: uncompressed size, compressed size, local
            // header offset, each only when its fixed field is the marker.
            qint64 field = body;
            // Fields that are absent take no room; for example, when only the local offset holds
            // the marker, the first 8 bytes of the body are that offset.
            for (int i = 0; i < 3; ++i) {
                if (fixed[i] != kZip64Marker32)
                    continue;
                // A body too short for the next value stops reading, and the values already read
                // stay.
                if (field + 8 > body + size)
                    break;
                if (i == 0 && uncompressed)
                    *uncompressed = le64(extra, field);
                if (i == 2 && localOffset)
                    *localOffset = to_offset(le64(extra, field));
                field += 8;
            }
        }
        // Unknown ids are skipped by their declared size.
        at = body + size;
    }
}

// The local header's own name and Unicode path: some tools take those.
void read_local_names(QIODevice &file, qint64 offset, EntryScan &scan)
{
    QByteArray fixed;
    if (!read_at(file, offset, kLocalHeaderFixedLen, fixed) || le32(fixed, 0) != SigLocalHeader)
        return; // no local header there: nothing can be extracted from it
    // The name and extra lengths sit at bytes 26 and 28 of the 30-byte local header, and they can
    // differ from the central header's.
    const qint64 nameLen = le16(fixed, 26);
    const qint64 extraLen = le16(fixed, 28);
    QByteArray rest;
    if (!read_at(file, offset + kLocalHeaderFixedLen, nameLen + extraLen, rest))
        return;
    scan.add(QString::fromUtf8(rest.constData(), int(nameLen)), nameLen);
    // All-zero fixed fields mean no ZIP64 value is expected, so only Unicode path names are taken
    // from the local extra field.
    const quint32 none[3] = {0, 0, 0};
    scan_extra(rest.mid(int(nameLen)), none, scan, nullptr, nullptr);
}
} // namespace

bool zip_walk_entries(QIODevice &file, const ZipEntryVisitor &visit, QString *error,
                      const std::atomic<bool> *abort)
{
    CentralDir cd;
    if (!find_central_dir(file, cd, error))
        return false;
    // Refused on the declared count alone, before any header is read.
    if (cd.count > kZipMaxEntries)
        return fail(error, QStringLiteral("too many entries: %1 (at most %2)").arg(cd.count).arg(kZipMaxEntries));
    QByteArray dir;
    // The size cap bounds this single allocation. A size or offset of -1 from to_offset() is
    // refused by read_at().
    if (cd.size > kMaxCentralDirBytes || !read_at(file, cd.offset, cd.size, dir))
        return fail(error, QStringLiteral("central directory out of range"));
    qint64 pos = 0;
    qint64 nameBytes = 0;
    quint64 totalSize = 0;
    for (quint64 i = 0; i < cd.count; ++i) {
        if (abort && abort->load())
            return fail(error, QStringLiteral("archive check aborted"));
        // Also stops the walk when the declared count runs past the directory's bytes.
        if (pos + kCentralHeaderFixedLen > dir.size() || le32(dir, pos) != SigCentralDirHeader)
            return fail(error, QStringLiteral("central directory damaged"));
        const quint32 host = le16(dir, pos + 4) >> 8;
        // The order matches the ZIP64 field: uncompressed size at 24, compressed size at 20, local
        // header offset at 42.
        const quint32 fixedSizes[3] = {le32(dir, pos + 24), le32(dir, pos + 20), le32(dir, pos + 42)};
        const qint64 nameLen = le16(dir, pos + 28);
        const qint64 extraLen = le16(dir, pos + 30);
        const qint64 commentLen = le16(dir, pos + 32);
        const quint32 external = le32(dir, pos + 38);
        // pos is below the 64 MiB cap and the three lengths are 16-bit each, so this sum cannot
        // overflow.
        const qint64 next = pos + kCentralHeaderFixedLen + nameLen + extraLen + commentLen;
        if (next > dir.size())
            return fail(error, QStringLiteral("central directory damaged"));
        ZipEntryInfo entry;
        const qint64 nameAt = pos + kCentralHeaderFixedLen;
        entry.name = QString::fromUtf8(dir.constData() + nameAt, int(nameLen));
        entry.symlink = host == kHostUnix && ((external >> 16) & kUnixFileTypeMask) == kUnixSymlinkType;
        entry.uncompressedSize = fixedSizes[0];
        // The central name is charged to the same budget as the other names, plus one byte.
        nameBytes += nameLen + 1;
        EntryScan scan;
        scan.nameBytes = &nameBytes;
        // Starts over budget when the central name already tipped the total, so scan_extra() and
        // read_local_names() add nothing more.
        scan.overBudget = nameBytes > kZipMaxNameBytes;
        // Starts from the 32-bit field; scan_extra() replaces it only when that field holds the
        // marker.
        qint64 localOffset = fixedSizes[2];
        scan_extra(dir.mid(int(nameAt + nameLen), int(extraLen)), fixedSizes, scan, &entry.uncompressedSize,
                   &localOffset);
        // Each entry's data follows its local header: one that does not lie
        // whole inside the file cannot be extracted, the archive is damaged.
        if (localOffset < 0 || localOffset > file.size() - kLocalHeaderFixedLen)
            return fail(error, QStringLiteral("entry out of range"));
        entry.localHeaderOffset = localOffset;
        // Local names are read only while under budget, which skips file reads once the walk is
        // bound to fail.
        if (!scan.overBudget)
            read_local_names(file, localOffset, scan);
        if (scan.overBudget)
            return fail(error, QStringLiteral("entry names too long in total (at most %1 bytes)").arg(kZipMaxNameBytes));
        // Comparing against the limit minus totalSize avoids an addition. totalSize never exceeds
        // the limit, so the subtraction cannot wrap.
        if (entry.uncompressedSize > kZipMaxUncompressedBytes - totalSize)
            return fail(error, QStringLiteral("unpacked size too large (at most %1 bytes)").arg(kZipMaxUncompressedBytes));
        totalSize += entry.uncompressedSize;
        // Names equal to the central name or to each other are kept once; for example, a local
        // name equal to the central name adds nothing.
        QSet<QString> seen;
        seen.insert(entry.name);
        for (const QString &name : qAsConst(scan.names)) {
            // An empty name extracts nothing of its own; skip it.
            if (!name.isEmpty() && !seen.contains(name)) {
                seen.insert(name);
                entry.otherNames << name;
            }
        }
        // A false from the visitor ends the walk, with the visitor's own reason left in error.
        if (!visit(entry, error))
            return false;
        pos = next;
    }
    return true;
}

bool zip_read_entries(QIODevice &file, QList<ZipEntryInfo> &entries, QString *error)
{
    return zip_walk_entries(
        file,
        [&entries](const ZipEntryInfo &entry, QString *) {
            // Collects every entry, and the walk's limits still cap the list at kZipMaxEntries.
            entries.append(entry);
            return true;
        },
        error);
}

bool zip_read_entries(const QString &archivePath, QList<ZipEntryInfo> &entries, QString *error)
{
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("cannot open archive: ") + file.errorString());
    return zip_read_entries(file, entries, error);
}

bool zip_entry_name_is_safe(const QString &name)
{
    QString n = name;
    // Backslashes count as separators, so a name like "a\..\x" is judged just as "a/../x" would
    // be.
    n.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // An empty name, a leading slash or an embedded NUL is refused.
    if (n.isEmpty() || n.startsWith(QLatin1Char('/')) || n.contains(QChar(0)))
        return false;
    // Refuses any name whose second character is ':', such as "C:x" or "C:/x".
    if (n.size() >= 2 && n.at(1) == QLatin1Char(':'))
        return false; // drive letter
    const QStringList parts = n.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        // Only an exact ".." component is refused. Names such as "..a", "a..", "." and the empty
        // parts of "a//b" pass.
        if (part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool zip_entry_is_safe(const ZipEntryInfo &entry, QString *error)
{
    if (entry.symlink)
        return fail(error, QStringLiteral("symbolic link entry: ") + entry.name);
    if (!zip_entry_name_is_safe(entry.name))
        return fail(error, QStringLiteral("entry leaves the target: ") + entry.name);
    // Each other name is judged the same way, and the reason names both the central name and the
    // offending one.
    for (const QString &other : entry.otherNames) {
        if (!zip_entry_name_is_safe(other))
            return fail(error, QStringLiteral("entry leaves the target: ") + entry.name
                                   + QStringLiteral(" (also named ") + other + QLatin1Char(')'));
    }
    return true;
}

bool zip_entries_are_safe(const QList<ZipEntryInfo> &entries, QString *error)
{
    for (const ZipEntryInfo &entry : entries) {
        if (!zip_entry_is_safe(entry, error))
            return false;
    }
    return true;
}

bool zip_archive_is_safe(const QString &archivePath, QString *error, const std::atomic<bool> *abort,
                         quint64 *declaredBytes)
{
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("cannot open archive: ") + file.errorString());
    // Each entry is added before its check, so a refused entry counts toward the total too.
    quint64 total = 0;
    const bool safe = zip_walk_entries(
        file,
        [&total](const ZipEntryInfo &entry, QString *why) {
            // The walk stops at kZipMaxUncompressedBytes: no overflow.
            total += entry.uncompressedSize;
            return zip_entry_is_safe(entry, why);
        },
        error, abort);
    // Written even on failure; it then holds the sum over the entries visited before the walk
    // stopped.
    if (declaredBytes != nullptr)
        *declaredBytes = total;
    return safe;
}
