/*
 * Converts a settings file to Base64 and back, file to file. read_whole loads the source, and
 * write_whole replaces the destination through QSaveFile with owner-only permissions. Decoding
 * first checks the text with is_valid_base64. Encoding holds a QLockFile beside the destination
 * unless the caller already holds it; decoding takes no lock. A missing, empty or invalid source
 * leaves the destination as it was.
 */
#include "app/filecodebase64.h"

#include "app/appdir.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>

namespace {
constexpr int kBase64QuadChars = 4;
constexpr int kMaxPaddingChars = 2;

bool read_whole(const QString &path, QByteArray *out)
{
    const QFileInfo info(path);
    // A missing or zero-size file counts as nothing to read, so the caller writes nothing.
    if (!info.exists() || info.size() == 0)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    *out = file.readAll();
    return !out->isEmpty();
}

// Written next to the target and renamed over it, so an interrupted write
// never leaves a truncated settings file behind. Plain or encoded, settings
// are for their user only.
bool write_whole(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    // Permissions are set on the open file before any data goes in; a failure there returns with
    // nothing written.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)
        || !file.setPermissions(kPrivateFilePermissions))
        return false;
    if (file.write(data) != data.size()) {
        // Discards the temporary file, so the old target stays as it was.
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool is_base64_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
        || c == '/';
}
} // namespace

FileCodeBase64::FileCodeBase64(QObject *parent)
    : QObject(parent)
{
}

QByteArray FileCodeBase64::without_white_space(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            out.append(c);
    }
    return out;
}

bool FileCodeBase64::is_valid_base64(const QByteArray &text)
{
    const QByteArray t = without_white_space(text);
    // Whole quads only: "QUJD" (4 characters) passes, while "QUJDR" (5) fails here.
    if (t.isEmpty() || t.size() % kBase64QuadChars != 0)
        return false;
    int padding = 0;
    // Counts trailing '=' only: "QQ==" gives 2 and is accepted, while "Q===" gives 3 and is
    // rejected. An '=' anywhere else fails the alphabet check below.
    while (padding < t.size() && t.at(t.size() - 1 - padding) == '=')
        ++padding;
    if (padding > kMaxPaddingChars)
        return false;
    for (int i = 0; i < t.size() - padding; ++i) {
        if (!is_base64_char(t.at(i)))
            return false;
    }
    return true;
}

bool FileCodeBase64::file_encode(const QString &src, const QString &dst, bool takeLock)
{
    QByteArray data;
    if (!read_whole(src, &data))
        return false;
    QLockFile lock(dst + QLatin1String(".lock"));
    lock.setStaleLockTime(0); // only a holder that is gone counts as stale
    // With takeLock false the lock object is never locked, and its destructor releases nothing.
    if (takeLock && !lock.tryLock(kLockWaitMs)) {
        qWarning() << "file_encode" << "lock busy, not written:" << dst;
        return false;
    }
    qDebug() << "file_encode" << "data:" << QString::fromUtf8(data);
    if (!write_whole(dst, data.toBase64())) {
        qWarning() << "file_encode" << "cannot write" << dst;
        return false;
    }
    return true;
}

bool FileCodeBase64::file_decode(const QString &src, const QString &dst)
{
    QByteArray data;
    if (!read_whole(src, &data))
        return false;
    if (!is_valid_base64(data)) {
        qWarning() << "file_decode" << "not valid Base64, left untouched:" << src;
        return false;
    }
    // White space is stripped here too, so the decoder sees exactly the text that was validated.
    const QByteArray plain = QByteArray::fromBase64(without_white_space(data));
    qDebug() << "file_decode" << "data_tmp:" << QString::fromUtf8(plain);
    if (!write_whole(dst, plain)) {
        qWarning() << "file_decode" << "cannot write" << dst;
        return false;
    }
    return true;
}
