#pragma once
#include <QString>
#include <QStringList>

// Reads the central directory of a ZIP archive without unpacking it, so that
// an archive can be refused before any tool writes a byte.
struct ZipEntryInfo
{
    QString name;        // as stored, '\' not yet normalised
    bool symlink = false; // a Unix symbolic link entry
};

// Lists the entries; false with a reason when the file is not a readable ZIP.
bool zip_read_entries(const QString &archivePath, QList<ZipEntryInfo> &entries, QString *error);

// True when the name stays inside the directory it is unpacked into: not
// absolute, no drive letter, no ".." component.
bool zip_entry_name_is_safe(const QString &name);

// Lists and checks every entry; false with a reason for the first entry that
// could write outside the target (unsafe name or symbolic link).
bool zip_archive_is_safe(const QString &archivePath, QString *error);
