/*
 * Drives the HexParse line parser and the SPIHEX helpers against fixture files and inline strings.
 * MemoryHexParse overrides the file hooks to serve an in-memory image in chunks of a chosen size
 * and to inject open and read failures. Its callback appends one string per call, so each test
 * compares the whole ordered trace with QCOMPARE. Log output is checked through a LogCapture that
 * is created before the parse it watches.
 */
#include <QtTest>

#include "upgrade/hexparse.h"
#include "support/logcapture.h"

namespace {

using testsupport::LogCapture;

// Fixtures are read from the source tree at run time; a missing one aborts the whole test binary
// instead of failing a single row.
QByteArray fixture(const QString &name)
{
    QFile f(QStringLiteral(BREVANT_TEST_SOURCE_DIR "/fixtures/") + name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return f.readAll();
}

// A parser over an in-memory image that records every callback as text:
// "D@addr:bytes" for data, "E@addr" for the end of file, "F" for failure.
class MemoryHexParse : public HexParse
{
public:
    QByteArray image;
    int chunk = kReadChunkBytes;     // FileRead hands out at most this many bytes
    bool openOk = true;
    int readErrorAt = -1;            // FileRead returns -1 once this offset is reached
    bool refuseData = false;
    bool refuseEnd = false;
    QStringList calls;
    int opens = 0;
    int closes = 0;
    bool isOpen = false;

    // Every attempt is counted, even a refused one. Resetting the position lets one object run
    // DoParse twice over the same or a new image.
    bool FileOpen() override
    {
        ++opens;
        if (!openOk)
            return false;
        isOpen = true;
        m_pos = 0;
        return true;
    }
    // Returns the least of the requested size, the chunk and the bytes left, so at the end it
    // returns 0. Example with chunk 20 and readErrorAt 40: bytes 0..19, then 20..39, then -1 on
    // the third call.
    int FileRead(unsigned char *buf, int size) override
    {
        if (!isOpen)
            return -1;
        if (readErrorAt >= 0 && m_pos >= readErrorAt)
            return -1;
        const int n = qMin(qMin(size, chunk), image.size() - m_pos);
        memcpy(buf, image.constData() + m_pos, static_cast<size_t>(n));
        m_pos += n;
        return n;
    }
    // Only a close of an open file is counted, so a failed open must leave closes at 0.
    void FileClose() override
    {
        if (isOpen)
            ++closes;
        isOpen = false;
    }
    // Data records return false when refuseData is set, which the parser must treat as a failure
    // of the whole parse.
    bool HexParseCallBack(int type, unsigned char *data, int len, unsigned int addr) override
    {
        if (type == CbData) {
            calls << QStringLiteral("D@%1:%2").arg(addr, 8, 16, QLatin1Char('0'))
                         .arg(QString::fromLatin1(QByteArray(reinterpret_cast<char *>(data), len).toHex()));
            return !refuseData;
        }
        if (type == CbEndOfFile) {
            // An end-of-file call must carry no data; anything else is recorded as "bad end of
            // file" so the comparison fails.
            calls << (data == nullptr && len == 0 ? QStringLiteral("E@%1").arg(addr, 8, 16, QLatin1Char('0'))
                                                  : QStringLiteral("bad end of file"));
            return !refuseEnd;
        }
        // Any other type counts as the failure callback, which must carry no data and address 0;
        // it always returns false.
        calls << (data == nullptr && len == 0 && addr == 0 ? QStringLiteral("F") : QStringLiteral("bad failure"));
        return false;
    }

private:
    int m_pos = 0;
};

// The two 16-byte data records of simple.hex, at 0x00 and 0x10. In every passing row the
// end-of-file call reports the same address as the last data record.
const QString kSimpleData0 = QStringLiteral("D@00000000:000102030405060708090a0b0c0d0e0f");
const QString kSimpleData1 = QStringLiteral("D@00000010:101112131415161718191a1b1c1d1e1f");

} // namespace

class TestHexParse : public QObject
{
    Q_OBJECT
private slots:
    // Each row gives the fixture, the DoParse result, the full callback trace and a log pattern,
    // or an empty pattern for none. Records that passed before the error are still delivered, so
    // failures list them ahead of "F".
    void parseImages_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("message");

        const QStringList simple{kSimpleData0, kSimpleData1, "E@00000010"};
        QTest::newRow("end-of-file record last") << "simple.hex" << true << simple << QString();
        QTest::newRow("CR LF and blank lines") << "crlf_blank.hex" << true << simple << QString();
        QTest::newRow("text behind the end is never read") << "after_eof.hex" << true << simple << QString();
        QTest::newRow("no end-of-file record") << "no_eof.hex" << false
                                               << QStringList{kSimpleData0, kSimpleData1, "F"} << QString();
        QTest::newRow("empty file") << "empty.hex" << false << QStringList{"F"} << QString();
        QTest::newRow("odd number of digits") << "odd_digits.hex" << false << QStringList{kSimpleData0, "F"}
                                              << QString();
        QTest::newRow("linear address 0x0801") << "ext_linear.hex" << true
                                               << QStringList{"D@08011000:aabb", "E@08011000"} << QString();
        QTest::newRow("segment and linear add up") << "ext_both.hex" << true
                                                   << QStringList{"D@00020020:01020304", "E@00020020"} << QString();
        QTest::newRow("checksum off by one") << "bad_checksum.hex" << false << QStringList{kSimpleData0, "F"}
                                             << "^err checksum!$";
        QTest::newRow("letter that is no hex digit") << "non_hex.hex" << false << QStringList{"F"}
                                                     << "^err hex digit!$";
        QTest::newRow("space inside a record") << "space.hex" << false << QStringList{"F"} << "^err hex digit!$";
        QTest::newRow("record cut short by the next ':'") << "cut_record.hex" << false << QStringList{"F"}
                                                           << "^err record start!$";
        QTest::newRow("linear address record of one byte") << "short_ext.hex" << false << QStringList{"F"}
                                                           << "^err address record len!$";
    }
    // Whatever the outcome, each parse opens the file once and closes it once.
    void parseImages()
    {
        QFETCH(QString, file);
        QFETCH(bool, ok);
        QFETCH(QStringList, calls);
        QFETCH(QString, message);
        LogCapture capture;
        MemoryHexParse p;
        p.image = fixture(file);
        QCOMPARE(p.DoParse(), ok);
        QCOMPARE(p.calls, calls);
        QCOMPARE(p.opens, 1);
        QCOMPARE(p.closes, 1);
        if (!message.isEmpty())
            QVERIFY2(0 < capture.matching(message), qPrintable(capture.lines().join('|')));
    }

    // A digit pair split between two reads is still one byte.
    void chunkBoundaries_data()
    {
        // The chunk sizes split the image at different odd and even offsets, so some reads end
        // between the two digits of a byte.
        QTest::addColumn<int>("chunk");
        for (int c : {1, 2, 3, 7, 40, 41})
            QTest::newRow(qPrintable(QString::number(c))) << c;
    }
    void chunkBoundaries()
    {
        QFETCH(int, chunk);
        MemoryHexParse p;
        p.image = fixture("crlf_blank.hex");
        p.chunk = chunk;
        QVERIFY(p.DoParse());
        QCOMPARE(p.calls, (QStringList{kSimpleData0, kSimpleData1, "E@00000010"}));
    }

    // A failed open ends the parse silently: no "F" callback and no close.
    void openFailureMakesNoCallback()
    {
        MemoryHexParse p;
        p.image = fixture("simple.hex");
        p.openOk = false;
        QVERIFY(!p.DoParse());
        QVERIFY(p.calls.isEmpty());
        QCOMPARE(p.closes, 0);
    }

    // The 40 bytes delivered before the error are fewer than one full record, so no data callback
    // comes before "F"; the file is still closed.
    void readErrorFailsAfterClosing()
    {
        MemoryHexParse p;
        p.image = fixture("simple.hex");
        p.chunk = 20;
        p.readErrorAt = 40;
        QVERIFY(!p.DoParse());
        QCOMPARE(p.calls, QStringList{"F"});
        QCOMPARE(p.closes, 1);
    }

    // Refusing the end-of-file record also fails the parse, and the failure callback follows "E".
    void refusedRecordFailsTheParse_data()
    {
        QTest::addColumn<bool>("refuseData");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("data") << true << QStringList{kSimpleData0, "F"};
        QTest::newRow("end of file") << false << QStringList{kSimpleData0, kSimpleData1, "E@00000010", "F"};
    }
    // Only one of the two refusals is set per row; refuseEnd is the inverse of refuseData.
    void refusedRecordFailsTheParse()
    {
        QFETCH(bool, refuseData);
        QFETCH(QStringList, calls);
        MemoryHexParse p;
        p.image = fixture("simple.hex");
        p.refuseData = refuseData;
        p.refuseEnd = !refuseData;
        QVERIFY(!p.DoParse());
        QCOMPARE(p.calls, calls);
        QCOMPARE(p.closes, 1);
    }

    // Each pass starts with both address words cleared.
    void secondPassStartsAfresh()
    {
        // ext_linear.hex leaves an upper address of 0x0801. The simple.hex pass must report
        // addresses from 0 again on the same object.
        MemoryHexParse p;
        p.image = fixture("ext_linear.hex");
        QVERIFY(p.DoParse());
        p.calls.clear();
        p.image = fixture("simple.hex");
        QVERIFY(p.DoParse());
        QCOMPARE(p.calls, (QStringList{kSimpleData0, kSimpleData1, "E@00000010"}));
    }

    // The state machine sees byte values: a decoded 0x3A starts a record too.
    void dataHandleByteValues()
    {
        MemoryHexParse p;
        // Count 02, address 0100, type 00, data AABB: 0x02+0x01+0x00+0x00+0xAA+0xBB = 0x168, low
        // byte 0x68, and its two's complement 0x98 is the checksum.
        const QByteArray rec = QByteArray::fromHex("3A 02 0100 00 AABB 98");
        // A byte before any record start is an error.
        QCOMPARE(p.DataHandle(0x00), int(HexParse::HandleError));
        for (int i = 0; i < rec.size() - 1; ++i)
            QCOMPARE(p.DataHandle(static_cast<unsigned char>(rec[i])), int(HexParse::HandleMore));
        // Only the checksum byte completes the record, and its data callback fires right then.
        QCOMPARE(p.DataHandle(static_cast<unsigned char>(rec[rec.size() - 1])), int(HexParse::HandleRecord));
        QCOMPARE(p.calls, QStringList{"D@00000100:aabb"});
        // A direct call to PackHandle adds exactly one more callback to the trace.
        QVERIFY(p.PackHandle());
        QCOMPARE(p.calls.size(), 2);
    }

    void spihexLines_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");

        // An end-of-file record is accepted with or without LF, but not with CR LF. A data record
        // needs its LF; the logged length is the character count checked against the record
        // length.
        QTest::newRow("end of file, no line end") << QByteArray(":00000001FF") << true << QString();
        QTest::newRow("end of file, LF") << QByteArray(":00000001FF\n") << true << QString();
        QTest::newRow("end of file, CR LF") << QByteArray(":00000001FF\r\n") << false
                                            << "str len err : +13 +record len : +0$";
        QTest::newRow("data, LF") << QByteArray(":0400200001020304D2\n") << true << QString();
        QTest::newRow("data without line end") << QByteArray(":0400200001020304D2") << false
                                               << "str len err : +19 +record len : +4$";
        // A length of 0x21, one byte more than a record may hold, is rejected on length before the
        // checksum is looked at.
        QTest::newRow("33 data bytes") << (":21000000" + QByteArray(66, '0') + "DF\n") << false << "str len err : ";
        QTest::newRow("type 06") << QByteArray(":00000006FA\n") << false << "p_hex_record_t->type err$";
        QTest::newRow("no colon") << QByteArray("00000001FF\n") << false << "file err$";
        QTest::newRow("empty line") << QByteArray("") << false << "file err$";
        // 0x04+0x00+0x20+0x00+0x01+0x02+0x03+0x04 = 0x2E, so D2 is the right checksum and D3 is
        // off by one.
        QTest::newRow("checksum off") << QByteArray(":0400200001020304D3\n") << false << "check sum err$";
        QTest::newRow("letter in data") << QByteArray(":04002000010203G4D2\n") << false << "hex digit err$";
        QTest::newRow("letter in length") << QByteArray(":0G00000001FF\n") << false << "hex digit err$";
        QTest::newRow("sign in address") << QByteArray(":00-00001FF\n") << false << "hex digit err$";
        QTest::newRow("other character as line end") << QByteArray(":0400200001020304D2X") << false
                                                     << "line end err$";
    }
    // Success logs nothing. Failure logs exactly one trace line that holds both the expected
    // message and the standard prefix.
    void spihexLines()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        LogCapture capture;
        QByteArray buffer = line;
        st_hex_record rec{};
        QCOMPARE(spihex_data_parse(reinterpret_cast<unsigned char *>(buffer.data()), &rec), ok);
        // Parsing works on a writable buffer and must leave every byte as it was.
        QCOMPARE(buffer, line);      // the line is unchanged
        if (ok) {
            QCOMPARE(rec.start, ':');
            QVERIFY(capture.lines().isEmpty());
        } else {
            QCOMPARE(capture.lines().size(), 1);
            QVERIFY2(0 < capture.matching(message), qPrintable(capture.lines().join('|')));
            // Trace line: source, line number, function and time stamp first.
            QVERIFY2(0 < capture.matching("^\\[ \\S+ : \\d+ : spihex_data_parse \"\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3}\" \\] \n"),
                     qPrintable(capture.lines().join('|')));
        }
    }

    void spihexFields()
    {
        QByteArray line(":0400200001020304D2\n");
        st_hex_record rec{};
        QVERIFY(spihex_data_parse(reinterpret_cast<unsigned char *>(line.data()), &rec));
        QCOMPARE(int(rec.len), 4);
        QCOMPARE(int(rec.addr), 0x0020);
        QCOMPARE(int(rec.type), 0);
        QCOMPARE(QByteArray(reinterpret_cast<char *>(rec.data), rec.len), QByteArray::fromHex("01020304"));
        QCOMPARE(int(rec.checksum), 0xD2);

        // A record holding the full 32 bytes at 0xFFE0, written with a placeholder checksum at
        // offset 73 (1 + 8 + 64 characters).
        QByteArray full(":20FFE000" + QByteArray("AB").repeated(32) + "00\n");
        // The sum covers the 36 decoded bytes, 4 header bytes plus 32 data bytes, and replaces the
        // placeholder as two upper-case digits.
        const unsigned char sum = check_sum(reinterpret_cast<const unsigned char *>(
                                                QByteArray::fromHex(full.mid(1, 8 + 64)).constData()), 36);
        full.replace(73, 2, QByteArray::number(sum, 16).rightJustified(2, '0').toUpper());
        QVERIFY(spihex_data_parse(reinterpret_cast<unsigned char *>(full.data()), &rec));
        QCOMPARE(int(rec.len), 32);
        QCOMPARE(int(rec.addr), 0xFFE0);
        QCOMPARE(int(rec.data[31]), 0xAB);
    }

    void checkSum_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("sum");
        // 0x03+0x00+0x30+0x00+0x02+0x33+0x7A = 0xE2, and 0x100 - 0xE2 = 0x1E. The end-of-file
        // bytes sum to 1, giving 0xFF.
        QTest::newRow("record") << QByteArray::fromHex("0300300002337A") << 0x1E;
        QTest::newRow("end of file") << QByteArray::fromHex("00000001") << 0xFF;
        QTest::newRow("none") << QByteArray() << 0;
        // 0x80+0x80 wraps to 0x00, whose negation is also 0, the same as for no bytes.
        QTest::newRow("sum wraps to zero") << QByteArray::fromHex("80 80") << 0;
    }
    void checkSum()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, sum);
        // The length is passed as an unsigned char, so check_sum covers at most 255 bytes.
        QCOMPARE(int(check_sum(reinterpret_cast<const unsigned char *>(bytes.constData()),
                               static_cast<unsigned char>(bytes.size()))),
                 sum);
    }
};

// Runs without an application object; the tests need only QtCore types and the event loop is never
// used.
QTEST_APPLESS_MAIN(TestHexParse)
#include "test_hexparse.moc"
