/*
 * Pushes written data, and on Unix a directory's entries, to the disk with the platform's own
 * call, flushing Qt's buffer first.
 */
#include "app/filesync.h"

#if defined(Q_OS_WIN)
#include <io.h>
#include <windows.h>
#elif defined(Q_OS_UNIX)
#include <fcntl.h>
#include <unistd.h>
#endif

bool file_sync_to_disk(QFile &file)
{
    // Qt's buffer must reach the system first, or fsync has nothing of it to push.
    if (!file.flush())
        return false;
#if defined(Q_OS_WIN)
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()))) != 0;
#elif defined(Q_OS_UNIX)
    return ::fsync(file.handle()) == 0;
#else
    return true;
#endif
}

void dir_sync_to_disk(const QString &dir)
{
#if defined(Q_OS_UNIX)
    // Open or sync failures are ignored; the caller gets no result.
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(dir)
#endif
}
