#pragma once
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class QIODevice;

// What an upgrade package may hold at most. A real package is tens of MiB in
// a few thousand files; anything beyond these is refused while the central
// directory is read, before a byte is unpacked or a list is built.
constexpr quint64 kZipMaxEntries = 20000;
// Every name an entry carries (central, local, Unicode path fields), each
// counted with one byte more so that empty names cost too.
constexpr qint64 kZipMaxNameBytes = 4 * 1024 * 1024;
// Sum of the uncompressed sizes the central directory declares (ZIP64
// sizes included): what unpacking would write.
constexpr quint64 kZipMaxUncompressedBytes = 512ull * 1024 * 1024;

// Reads the central directory of a ZIP archive without unpacking it, so that
// an archive can be refused before any tool writes a byte.
struct ZipEntryInfo
{
    QString name;          // as stored in the central directory, '\' not yet normalised
    // Further names the entry can be extracted under: Info-ZIP Unicode path
    // fields (0x7075, central and local) and a local header name that differs.
    QStringList otherNames;
    bool symlink = false;  // a Unix symbolic link entry
    quint64 uncompressedSize = 0; // as the central directory declares it
    qint64 localHeaderOffset = -1; // where its local header starts in the file
};

// Reads the central directory entry by entry and hands each to visit as soon
// as it is read; visit returns false (with a reason in *error) to end the
// walk there. The entry, name and size limits above end it too, and so does
// *abort turning true. Nothing is collected: memory stays bounded by one entry.
using ZipEntryVisitor = std::function<bool(const ZipEntryInfo &entry, QString *error)>;
bool zip_walk_entries(QIODevice &device, const ZipEntryVisitor &visit, QString *error,
                      const std::atomic<bool> *abort = nullptr);

// Lists the entries; false with a reason when the file is not a readable ZIP
// or goes beyond the limits above.
bool zip_read_entries(const QString &archivePath, QList<ZipEntryInfo> &entries, QString *error);
// The same over an open, readable device (random access).
bool zip_read_entries(QIODevice &device, QList<ZipEntryInfo> &entries, QString *error);

// True when the name stays inside the directory it is unpacked into: not
// absolute, no drive letter, no ".." component.
bool zip_entry_name_is_safe(const QString &name);

// False with a reason when the entry could write outside the target (an
// unsafe name under any of its names, or a symbolic link).
bool zip_entry_is_safe(const ZipEntryInfo &entry, QString *error);
// zip_entry_is_safe over a list; the reason names the first bad entry.
bool zip_entries_are_safe(const QList<ZipEntryInfo> &entries, QString *error);

// Walks the archive and judges each entry as it is read: refused at the
// first bad entry, at a limit, or once *abort turns true. *declaredBytes
// (when given) receives the sum of the uncompressed sizes the central
// directory declares: what unpacking will write.
bool zip_archive_is_safe(const QString &archivePath, QString *error,
                         const std::atomic<bool> *abort = nullptr, quint64 *declaredBytes = nullptr);
