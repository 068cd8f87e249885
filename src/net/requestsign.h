#pragma once
#include <QJsonObject>
#include <QString>

// Signing of update-server requests. The signature is the lower-case hex MD5
// of: sign key, timestamp (decimal), the key-sorted body rendered as indented
// JSON, sign key again - with every whitespace character removed.
namespace requestsign {

// Lower-case hexadecimal MD5 of the UTF-8 bytes of s.
QString md5_hex(const QString &s);

// A copy of obj whose keys are inserted in ascending, case-sensitive order.
QJsonObject sorted_object(const QJsonObject &obj);

// The object that is signed: the sorted body, or {"body": ""} for an empty one.
QJsonObject signing_object(const QJsonObject &body);

// The signature of body for the given key and timestamp.
QString signature(const QString &key, qint64 timestampMs, const QJsonObject &body);

} // namespace requestsign
