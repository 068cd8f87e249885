#pragma once
#include <QObject>
#include <QString>

// File-to-file Base64 coding of the settings file. A source that is missing
// or empty writes nothing; so does a source that is not valid Base64 when
// decoding, so a damaged settings file is never replaced by garbage.
class FileCodeBase64 : public QObject
{
    Q_OBJECT
public:
    explicit FileCodeBase64(QObject *parent = nullptr);

    // true when dst now holds the encoded (decoded) content of src.
    // Encoding writes dst under the lock dst + ".lock" (QLockFile), the lock
    // every writer of the shared settings file takes; a caller that holds it
    // already passes takeLock false.
    static constexpr int kLockWaitMs = 10000;
    bool file_encode(const QString &src, const QString &dst, bool takeLock = true);
    bool file_decode(const QString &src, const QString &dst);

    // Standard Base64 alphabet, padding only at the end, whole quads.
    // White space is ignored (files written by line-wrapping encoders).
    static bool is_valid_base64(const QByteArray &text);
    static QByteArray without_white_space(const QByteArray &text);
};
