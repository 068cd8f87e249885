/*
 * Builds update-server request signatures: signature() takes the body from signing_object(), which
 * orders its keys through sorted_object(), joins key, timestamp, body text and key, and hashes the
 * result with md5_hex().
 */
#include "net/requestsign.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringList>

namespace requestsign {

QString md5_hex(const QString &s)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(s.toUtf8(), QCryptographicHash::Md5).toHex());
}

QJsonObject sorted_object(const QJsonObject &obj)
{
    // The body goes through a variant map and compact JSON text and back, so the keys sorted below
    // belong to the object that this round trip yields.
    const QByteArray compact =
        QJsonDocument::fromVariant(obj.toVariantMap()).toJson(QJsonDocument::Compact);
    const QJsonObject round = QJsonDocument::fromJson(compact).object();
    QStringList keys = round.keys();
    keys.sort(Qt::CaseSensitive);
    QJsonObject sorted;
    for (const QString &key : qAsConst(keys))
        sorted.insert(key, round.value(key));
    return sorted;
}

QJsonObject signing_object(const QJsonObject &body)
{
    if (body.isEmpty())
        return QJsonObject{{QStringLiteral("body"), QString()}};
    return sorted_object(body);
}

QString signature(const QString &key, qint64 timestampMs, const QJsonObject &body)
{
    QByteArray bodyText = QJsonDocument(signing_object(body)).toJson(QJsonDocument::Indented);
    // Anything after the first NUL byte of the rendered text is left out of the signature.
    const int nul = bodyText.indexOf('\0');
    if (nul >= 0)
        bodyText.truncate(nul);
    QString toSign = key + QString::number(timestampMs) + QString::fromUtf8(bodyText) + key;
    // Whitespace inside string values goes too, so a value "a b" signs the same as "ab".
    static const QRegularExpression whitespace(QStringLiteral("\\s"));
    toSign.remove(whitespace);
    return md5_hex(toSign);
}

} // namespace requestsign
