#pragma once
#include <QString>
#include <QStringList>

class QIODevice;

// Reads the central directory of a ZIP archive without unpacking it, so that
// an archive can be refused before any tool writes a byte.
struct ZipEntryInfo
{
    QString name;          // as stored in the central directory, '\' not yet normalised
    // Further names the entry can be extracted under: Info-ZIP Unicode path
    // fields (0x7075, central and local) and a local header name that differs.
    QStringList otherNames;
    bool symlink = false;  // a Unix symbolic link entry
};

// Lists the entries; false with a reason when the file is not a readable ZIP.
bool zip_read_entries(const QString &archivePath, QList<ZipEntryInfo> &entries, QString *error);
// The same over an open, readable device (random access).
bool zip_read_entries(QIODevice &device, QList<ZipEntryInfo> &entries, QString *error);

// True when the name stays inside the directory it is unpacked into: not
// absolute, no drive letter, no ".." component.
bool zip_entry_name_is_safe(const QString &name);

// Checks every name of every entry; false with a reason for the first entry
// that could write outside the target (unsafe name or symbolic link).
bool zip_entries_are_safe(const QList<ZipEntryInfo> &entries, QString *error);

// Lists and checks every entry (the two calls above).
bool zip_archive_is_safe(const QString &archivePath, QString *error);
