#include "package/zipentries.h"

#include <QFile>

namespace {
enum ZipSignature : quint32 {
    SigEndOfCentralDir = 0x06054b50,
    SigZip64EndOfCentralDir = 0x06064b50,
    SigZip64Locator = 0x07064b50,
    SigCentralDirHeader = 0x02014b50,
};

constexpr int kEocdFixedLen = 22;
constexpr int kEocdMaxCommentLen = 0xFFFF;
constexpr int kZip64LocatorLen = 20;
constexpr int kZip64EocdFixedLen = 56;
constexpr int kCentralHeaderFixedLen = 46;
constexpr qint64 kMaxCentralDirBytes = 64 * 1024 * 1024;
constexpr quint32 kHostUnix = 3;
constexpr quint32 kUnixFileTypeMask = 0170000;
constexpr quint32 kUnixSymlinkType = 0120000;

quint16 le16(const QByteArray &b, qint64 at)
{
    return quint16(quint8(b[int(at)]) | (quint8(b[int(at + 1)]) << 8));
}

quint32 le32(const QByteArray &b, qint64 at)
{
    return quint32(le16(b, at)) | (quint32(le16(b, at + 2)) << 16);
}

quint64 le64(const QByteArray &b, qint64 at)
{
    return quint64(le32(b, at)) | (quint64(le32(b, at + 4)) << 32);
}

bool fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return false;
}

bool read_at(QFile &file, qint64 offset, qint64 len, QByteArray &out)
{
    if (offset < 0 || len < 0 || offset + len > file.size() || !file.seek(offset))
        return false;
    out = file.read(len);
    return out.size() == len;
}

struct CentralDir
{
    qint64 offset = 0;
    qint64 size = 0;
    quint64 count = 0;
};

bool find_central_dir(QFile &file, CentralDir &cd, QString *error)
{
    const qint64 tailLen = qMin<qint64>(file.size(), kEocdFixedLen + kEocdMaxCommentLen);
    QByteArray tail;
    if (tailLen < kEocdFixedLen || !read_at(file, file.size() - tailLen, tailLen, tail))
        return fail(error, QStringLiteral("not a ZIP archive (too short)"));
    qint64 eocd = -1;
    for (qint64 i = tail.size() - kEocdFixedLen; i >= 0; --i) {
        if (le32(tail, i) == SigEndOfCentralDir) {
            eocd = i;
            break;
        }
    }
    if (eocd < 0)
        return fail(error, QStringLiteral("not a ZIP archive (no end record)"));
    cd.count = le16(tail, eocd + 10);
    cd.size = le32(tail, eocd + 12);
    cd.offset = le32(tail, eocd + 16);
    const bool zip64 = cd.count == 0xFFFF || quint32(cd.size) == 0xFFFFFFFFu
        || quint32(cd.offset) == 0xFFFFFFFFu;
    if (!zip64)
        return true;
    const qint64 locatorAt = file.size() - tailLen + eocd - kZip64LocatorLen;
    QByteArray locator, record;
    if (!read_at(file, locatorAt, kZip64LocatorLen, locator) || le32(locator, 0) != SigZip64Locator)
        return fail(error, QStringLiteral("ZIP64 locator missing"));
    const qint64 recordAt = qint64(le64(locator, 8));
    if (!read_at(file, recordAt, kZip64EocdFixedLen, record)
        || le32(record, 0) != SigZip64EndOfCentralDir)
        return fail(error, QStringLiteral("ZIP64 end record missing"));
    cd.count = le64(record, 32);
    cd.size = qint64(le64(record, 40));
    cd.offset = qint64(le64(record, 48));
    return true;
}
} // namespace

bool zip_read_entries(const QString &archivePath, QList<ZipEntryInfo> &entries, QString *error)
{
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("cannot open archive: ") + file.errorString());
    CentralDir cd;
    if (!find_central_dir(file, cd, error))
        return false;
    QByteArray dir;
    if (cd.size > kMaxCentralDirBytes || !read_at(file, cd.offset, cd.size, dir))
        return fail(error, QStringLiteral("central directory out of range"));
    qint64 pos = 0;
    for (quint64 i = 0; i < cd.count; ++i) {
        if (pos + kCentralHeaderFixedLen > dir.size() || le32(dir, pos) != SigCentralDirHeader)
            return fail(error, QStringLiteral("central directory damaged"));
        const quint32 host = le16(dir, pos + 4) >> 8;
        const qint64 nameLen = le16(dir, pos + 28);
        const qint64 extraLen = le16(dir, pos + 30);
        const qint64 commentLen = le16(dir, pos + 32);
        const quint32 external = le32(dir, pos + 38);
        const qint64 next = pos + kCentralHeaderFixedLen + nameLen + extraLen + commentLen;
        if (next > dir.size())
            return fail(error, QStringLiteral("central directory damaged"));
        ZipEntryInfo entry;
        entry.name = QString::fromUtf8(dir.constData() + pos + kCentralHeaderFixedLen, int(nameLen));
        entry.symlink = host == kHostUnix && ((external >> 16) & kUnixFileTypeMask) == kUnixSymlinkType;
        entries.append(entry);
        pos = next;
    }
    return true;
}

bool zip_entry_name_is_safe(const QString &name)
{
    QString n = name;
    n.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (n.isEmpty() || n.startsWith(QLatin1Char('/')) || n.contains(QChar(0)))
        return false;
    if (n.size() >= 2 && n.at(1) == QLatin1Char(':'))
        return false; // drive letter
    const QStringList parts = n.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool zip_archive_is_safe(const QString &archivePath, QString *error)
{
    QList<ZipEntryInfo> entries;
    if (!zip_read_entries(archivePath, entries, error))
        return false;
    for (const ZipEntryInfo &entry : qAsConst(entries)) {
        if (entry.symlink)
            return fail(error, QStringLiteral("symbolic link entry: ") + entry.name);
        if (!zip_entry_name_is_safe(entry.name))
            return fail(error, QStringLiteral("entry leaves the target: ") + entry.name);
    }
    return true;
}
