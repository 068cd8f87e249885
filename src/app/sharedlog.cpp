#include "app/sharedlog.h"

#include "app/appdir.h"

#include <QFileInfo>
#include <QLockFile>

namespace {
const char kLockSuffix[] = ".lock";
// A rotation that cannot take the lock at once (another process rotates)
// is left to a later line.
constexpr int kRotateLockWaitMs = 0;
// How often the size is looked at: the file may pass kRotateBytes by this
// much before it is rotated.
constexpr qint64 kCheckEveryBytes = 64 * 1024;
} // namespace

QString SharedLog::rotated_name(const QString &path, int n)
{
    return path + QLatin1Char('.') + QString::number(n);
}

bool SharedLog::_open()
{
    if (m_file.isOpen())
        return true;
    m_file.setFileName(m_path);
    // Unbuffered: each line is handed to the system in the one write that
    // the appending file places at its end.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return false;
    // Serial numbers: for this user's eyes only, before the first line.
    m_file.setPermissions(kPrivateFilePermissions);
    m_nextCheck = 0;
    return true;
}

bool SharedLog::append_line(const QString &text)
{
    if (!_open())
        return false;
    QByteArray line = text.toUtf8();
    line.append('\n');
    const bool written = m_file.write(line) == line.size();
    m_nextCheck -= line.size();
    if (m_nextCheck <= 0)
        _rotate_if_due();
    return written;
}

void SharedLog::_rotate_if_due()
{
    m_nextCheck = kCheckEveryBytes;
    const qint64 mine = m_file.size();
    if (mine < kRotateBytes)
        return;
    QLockFile lock(m_path + QLatin1String(kLockSuffix));
    if (!lock.tryLock(kRotateLockWaitMs))
        return;
    // Another process rotated meanwhile: the name holds a new, smaller file
    // (or none yet, or the user removed it).
    const QFileInfo named(m_path);
    if (!named.exists() || named.size() < mine) {
        m_file.close();
        _open();
        return;
    }
    QFile::remove(rotated_name(m_path, kKeptFiles));
    for (int n = kKeptFiles - 1; n >= 1; --n)
        QFile::rename(rotated_name(m_path, n), rotated_name(m_path, n + 1));
    if (!QFile::rename(m_path, rotated_name(m_path, 1)))
        return;   // grows on; tried again after the next kCheckEveryBytes
    m_file.close();
    _open();
}
