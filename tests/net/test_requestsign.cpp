/*
 * Checks how requests are signed: the MD5, as lower-case hex, of the key, the timestamp, the
 * body's keys sorted and written without whitespace, then the key again. Also checks the helpers
 * beside it: the MD5 of a string, a key-sorted copy of an object, and the removal of keys whose
 * value is an empty string. Expected values are built here with the local md5 helper, apart from
 * the code under test, so the test does not check the signer against itself.
 */
#include "net/mynetwork.h"
#include "net/requestsign.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QtTest>

namespace {
// Hex-encodes the raw MD5 digest; QByteArray::toHex gives lower-case digits, which the signatures
// are compared against.
QString md5(const QByteArray &s)
{
    return QString::fromLatin1(QCryptographicHash::hash(s, QCryptographicHash::Md5).toHex());
}
} // namespace

class TestRequestSign : public QObject
{
    Q_OBJECT
private slots:
    void knownSignatures_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("timestamp");
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<QString>("expected");
        // Written out by hand: key, timestamp, sorted body without any
        // whitespace, key.
        QTest::newRow("version check")
            << "tzhyozhlk-wutz-nxi" << qint64(1700000000123)
            << QJsonObject{{"packageCode", "K3720"}, {"versionValue", 0}}
            << md5("tzhyozhlk-wutz-nxi1700000000123{\"packageCode\":\"K3720\",\"versionValue\":0}"
                   "tzhyozhlk-wutz-nxi");
        // The key "k e y" enters the hash as "key", so spaces are stripped from the key as well as
        // from the values; keys order as A, packageCode, versionValue.
        QTest::newRow("keys sorted, spaces in values removed")
            << "k e y" << qint64(5)
            << QJsonObject{{"versionValue", 12}, {"packageCode", "K3720 2.4G"}, {"A", true}}
            << md5("key5{\"A\":true,\"packageCode\":\"K37202.4G\",\"versionValue\":12}key");
        // An empty body is not signed as {} but as {"body":""}.
        QTest::newRow("empty body") << "s" << qint64(42) << QJsonObject()
                                    << md5("s42{\"body\":\"\"}s");
    }
    void knownSignatures()
    {
        QFETCH(QString, key);
        QFETCH(qint64, timestamp);
        QFETCH(QJsonObject, body);
        QTEST(requestsign::signature(key, timestamp, body), "expected");
    }

    void md5LowerHex()
    {
        QCOMPARE(MyNetwork::checkMd5("abc"), QString("900150983cd24fb0d6963f7d28e17f72"));
        // For non-ASCII text, checkMd5 must hash the UTF-8 bytes, as the helper is handed
        // toUtf8().
        QCOMPARE(MyNetwork::checkMd5(QString::fromUtf8("值")), md5(QString::fromUtf8("值").toUtf8()));
    }

    void sortedCopy()
    {
        const QJsonObject sorted = MyNetwork::josnToDictionaryJosn({{"b", 1}, {"a", "x"}, {"B", 2}});
        // Keys sort by code point: the upper-case "B" comes before "a" and "b".
        QCOMPARE(sorted.keys(), QStringList({"B", "a", "b"}));
        QCOMPARE(sorted.value("a").toString(), QString("x"));
    }

    void removeEmptyKeys()
    {
        QJsonObject obj{{"a", ""}, {"b", "x"}, {"c", 0}};
        MyNetwork net;
        net.removeEmptyKeys(obj);
        // Only the empty string counts as empty: the number 0 under "c" stays.
        QCOMPARE(obj.keys(), QStringList({"b", "c"}));
    }
};

QTEST_GUILESS_MAIN(TestRequestSign)
#include "test_requestsign.moc"
