#pragma once
#include <QFile>
#include <QString>

// Puts what was written to an open file on the disk (fsync; FlushFileBuffers
// on Windows), so that a power cut after the call keeps it. False when the
// system says it could not.
bool file_sync_to_disk(QFile &file);

// The same for a directory's entries (a rename into it); a no-op where the
// platform has no such call.
void dir_sync_to_disk(const QString &dir);
