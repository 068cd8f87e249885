/*
 * Drives AvdRequestBuilder through HexParse with in-memory hex images, and checks the write
 * requests it sends, the CRC region and expected CRC it derives, its log lines, the images it
 * refuses and its resend rule. AvdImage stands in for the engine: program() loads the image text,
 * resets the builder for the image type and runs DoParse. DoParse reads through FileOpen and
 * FileRead and hands each record to the builder's HexParseCallBack. The builder's exchange is a
 * lambda that packs each request, decodes it back into a SentRequest and answers with scripted
 * primitives and statuses. Other cases check the CRC gap-fill helper and how erase requests are
 * planned from the file size.
 */
#include <QtTest>
#include <memory>

#include "support/imagetext.h"
#include "transport/checksum.h"
#include "upgrade/avdrequest.h"
#include "upgrade/hexparse.h"
#include "support/logcapture.h"

namespace {

using testsupport::LogCapture;

// One write request as it went on the wire.
struct SentRequest {
    // Start address, decoded from wire bytes 4..7 by flashloader::getU32.
    uint32_t addr;
    // Length field from wire bytes 1..2, little-endian; it counts the primitive byte, the 4-byte
    // address and the 2-byte word count before the data, so a full 2048-byte request shows 2055.
    int len;
    // Word count from wire bytes 8..9; the rows expect half the data length, e.g. 1024 words for
    // 2048 bytes.
    int words;
    QByteArray data;
    // Renders "addr:len:words" with the address as eight lowercase hex digits, e.g.
    // "00000800:2039:1016", the form the expected request lists use.
    QString summary() const { return QStringLiteral("%1:%2:%3").arg(addr, 8, 16, QLatin1Char('0')).arg(len).arg(words); }
};

// The parser's owner as the engine will be: an in-memory image whose
// records go to the builder, and an exchange that records every request and
// confirms it with the next scripted status (1 when the script is empty).
class AvdImage : public HexParse
{
public:
    QByteArray image;
    AvdRequestBuilder builder;
    QList<SentRequest> sent;
    QList<int> statuses;          // confirmation status per exchange, in order
    QList<int> primitives;        // confirmation primitive per exchange (0x12 when empty)

    AvdImage()
    {
        builder.setPortName(QStringLiteral("COM9"));
        // Each exchange packs the request as the engine would and decodes the frame back; an empty
        // pack result makes the exchange return false.
        builder.setExchange([this](_cv_avd_send_packet_t &req, _cv_avd_recv_packet_t &cfm) {
            const QByteArray bytes = flashloader::pack(&req);
            if (bytes.isEmpty())
                return false;
            const auto *b = reinterpret_cast<const uint8_t *>(bytes.constData());
            SentRequest s;
            s.len = b[1] | (b[2] << 8);
            s.addr = flashloader::getU32(b + 4);
            s.words = b[8] | (b[9] << 8);
            // Data follows head, length, primitive, address and word count (10 bytes) and is len -
            // 7 bytes long: 2039 - 7 = 2032.
            s.data = bytes.mid(10, s.len - 7);
            sent << s;
            cfm.head = flashloader::kPacketHead;
            cfm.len = 8;
            memset(cfm.payload, 0, sizeof cfm.payload);
            // Each exchange consumes one scripted primitive and one scripted status; once a list
            // runs out the answer is a write confirmation with status 1, so an unscripted test
            // sees every request taken.
            cfm.payload[0] = static_cast<uint8_t>(primitives.isEmpty() ? flashloader::WriteCfm : primitives.takeFirst());
            cfm.payload[flashloader::kWriteCfmStatusIndex] = static_cast<uint8_t>(statuses.isEmpty() ? 1 : statuses.takeFirst());
            return true;
        });
    }

    // The image text must be set before DoParse because FileRead serves from it; reset(type) comes
    // first so the builder starts the new image afresh, which resetBetweenImages checks.
    bool program(_CV_PROGRAM_TYPE_E type, const QByteArray &text)
    {
        image = text;
        builder.reset(type);
        return DoParse();
    }
    QStringList summaries() const
    {
        QStringList out;
        for (const SentRequest &s : sent)
            out << s.summary();
        return out;
    }

    bool FileOpen() override
    {
        // Rewinding lets the same object parse a second image.
        m_pos = 0;
        return true;
    }
    int FileRead(unsigned char *buf, int size) override
    {
        // Serves at most what remains and returns 0 once the image is used up.
        const int n = qMin(size, image.size() - m_pos);
        memcpy(buf, image.constData() + m_pos, static_cast<size_t>(n));
        m_pos += n;
        return n;
    }
    void FileClose() override {}
    bool HexParseCallBack(int type, unsigned char *data, int len, unsigned int addr) override
    {
        // Forwards each parsed record to the builder and passes its result back to the parser.
        return builder.HexParseCallBack(type, data, len, addr);
    }

private:
    int m_pos = 0;
};

// CRC-32 of a byte array, the reference that the builder's expectedCrc() is compared with.
uint32_t crc32Of(const QByteArray &bytes)
{
    return checksum::crc32(reinterpret_cast<const uint8_t *>(bytes.constData()), static_cast<size_t>(bytes.size()));
}

} // namespace

// Registered so QTest columns and QFETCH can carry the program type and the chunk lists.
Q_DECLARE_METATYPE(_CV_PROGRAM_TYPE_E)
Q_DECLARE_METATYPE(QVector<imagetext::Chunk>)

class TestAvdRequest : public QObject
{
    Q_OBJECT
private slots:
    void programImages_data()
    {
        using imagetext::Chunk;
        QTest::addColumn<_CV_PROGRAM_TYPE_E>("type");
        QTest::addColumn<QVector<Chunk>>("chunks");
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<uint>("crcAddr");
        QTest::addColumn<uint>("crcLen");

        // 4080 = 2048 + 2032 bytes: the second request carries 2032 bytes, so its length is 2032 +
        // 7 = 2039 and its word count 1016; the firmware CRC region starts at 0 and spans 0xFF0.
        QTest::newRow("4080 contiguous bytes") << CV_PROGRAM_FIRMWARE << QVector<Chunk>{{0, 4080}}
                                               << QStringList{"00000000:2055:1024", "00000800:2039:1016"} << 0u << 0xFF0u;
        // 2148 - 2048 = 100 bytes remain for the request at 0x800: length 107, 50 words; CRC
        // length 0x864 = 2148.
        QTest::newRow("ends 100 bytes into a request") << CV_PROGRAM_FIRMWARE << QVector<Chunk>{{0, 2148}}
                                                       << QStringList{"00000000:2055:1024", "00000800:107:50"} << 0u
                                                       << 0x864u;
        // The second chunk sits at 0x1000, one 2048-byte block past the request at 0 that ends at
        // 0x800; no request goes to 0x800, yet the CRC region reaches 0x1010 and must match the
        // image with 0xFF in the gap.
        QTest::newRow("gap filled inside a request") << CV_PROGRAM_FIRMWARE << QVector<Chunk>{{0, 0x400}, {0x1000, 16}}
                                                     << QStringList{"00000000:2055:1024", "00001000:23:8"} << 0u << 0x1010u;
        // From 0x800 up to 0x3000 lie five 2048-byte blocks that get no request but count as 0xFF
        // in the CRC.
        QTest::newRow("five erased blocks between requests")
            << CV_PROGRAM_FIRMWARE << QVector<Chunk>{{0, 2048}, {0x3000, 16}}
            << QStringList{"00000000:2055:1024", "00003000:23:8"} << 0u << 0x3010u;
        QTest::newRow("firmware fills its last request exactly") << CV_PROGRAM_FIRMWARE << QVector<Chunk>{{0, 4096}}
                                                                 << QStringList{"00000000:2055:1024", "00000800:2055:1024"}
                                                                 << 0u << 0x1000u;
        // Cola and att regions start at the image's first address rather than at 0, as crcAddr
        // shows.
        QTest::newRow("cola fills its last request exactly") << CV_PROGRAM_COLA << QVector<Chunk>{{0x001F0000, 2048}}
                                                             << QStringList{"001f0000:2055:1024"} << 0x001F0000u << 2048u;
        QTest::newRow("cola within one request") << CV_PROGRAM_COLA << QVector<Chunk>{{0x001F0000, 100}}
                                                 << QStringList{"001f0000:107:50"} << 0x001F0000u << 100u;
        // 3000 - 2048 = 952 bytes go in the second request: length 959, 476 words.
        QTest::newRow("att over two requests") << CV_PROGRAM_ATT << QVector<Chunk>{{0x00206000, 3000}}
                                               << QStringList{"00206000:2055:1024", "00206800:959:476"} << 0x00206000u
                                               << 3000u;
    }
    void programImages()
    {
        QFETCH(_CV_PROGRAM_TYPE_E, type);
        QFETCH(QVector<imagetext::Chunk>, chunks);
        QFETCH(QStringList, requests);
        QFETCH(uint, crcAddr);
        QFETCH(uint, crcLen);

        imagetext::Writer w;
        for (const auto &c : chunks)
            w.chunk(c.addr, c.size);
        auto img = std::make_unique<AvdImage>();
        QVERIFY(img->program(type, w.text()));
        QCOMPARE(img->summaries(), requests);
        // Each request's data must equal the flash image at its address, so gap bytes inside a
        // request are 0xFF.
        for (const SentRequest &s : img->sent)
            QCOMPARE(s.data, w.flash(s.addr, static_cast<uint32_t>(s.data.size())));

        uint32_t addr = 0, len = 0;
        img->builder.crcRegion(&addr, &len);
        QCOMPARE(addr, crcAddr);
        QCOMPARE(len, crcLen);
        // A zero length would let the CRC comparison below pass over an empty range.
        QVERIFY(len != 0);
        // What the chip reads back over the region: the data, 0xFF elsewhere.
        QCOMPARE(img->builder.expectedCrc(), crc32Of(w.flash(addr, len)));
    }

    void regionLogLines()
    {
        LogCapture capture;
        imagetext::Writer w;
        w.chunk(0, 4080);
        auto img = std::make_unique<AvdImage>();
        QVERIFY(img->program(CV_PROGRAM_FIRMWARE, w.text()));
        // One capture spans both images, and each pattern must match exactly once. The end address
        // is the start of the last request (0x800 for 4080 bytes), and the size is the byte count
        // 0xFF0.
        QCOMPARE(capture.matching("^\\[COM9\\] firmware_end_addr = 0x0800 firmware_start_addr = 0x0000 firmware_size = 0x0ff0$"), 1);
        QCOMPARE(capture.matching("^\\[ \"COM9\" \\] firmware_start_addr =  0$"), 1);

        imagetext::Writer cola;
        cola.chunk(0x001F0000, 100);
        QVERIFY(img->program(CV_PROGRAM_COLA, cola.text()));
        QCOMPARE(capture.matching("^\\[ \"COM9\" \\] cola_start_addr =  1f0000$"), 1);
        // A 100-byte cola image takes one request, so its end address equals its start.
        QCOMPARE(capture.matching("^\\[COM9\\] cola_end_addr = 0x1f0000 cola_start_addr = 0x1f0000 cola_size = 0x0064$"), 1);
    }

    void refusedImages_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("exchanges");

        imagetext::Writer overlap;
        // A 16-byte record at 0x10 lands inside the first 32 bytes; nothing is sent because the
        // first request is still being built.
        overlap.chunk(0, 32).data(0x10, imagetext::pattern(0x10, 16));
        QTest::newRow("overlapping record") << overlap.text() << "overlaps or precedes" << 0;

        imagetext::Writer descending;
        // The 2048 bytes at 0x800 fill one request, which is sent before the record at 0 arrives;
        // hence one exchange, and a message naming 0x1000 as the end already reached.
        descending.chunk(0x800, 2048).data(0, imagetext::pattern(0, 16));
        QTest::newRow("descending record") << descending.text() << "0x0 overlaps or precedes 0x1000" << 1;

        QTest::newRow("no data") << imagetext::endOfFile() << "image holds no data" << 0;

        imagetext::Writer straddle;
        // 8 bytes at 0, then 2048 bytes from 8; the row expects a record to cross the 0x800
        // boundary between the first two requests and to be refused with this exact line before
        // anything is sent.
        straddle.data(0, imagetext::pattern(0, 8)).chunk(8, 2048);
        QTest::newRow("record straddles two requests") << straddle.text() << "^out of len!$" << 0;

        imagetext::Writer oneByte;
        // A single byte gives a CRC region of length 0, per the row name, and is refused.
        oneByte.data(0, QByteArray(1, '\x42'));
        QTest::newRow("single byte: region of length 0") << oneByte.text() << "image region is empty" << 0;
    }
    void refusedImages()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        QFETCH(int, exchanges);
        LogCapture capture;
        auto img = std::make_unique<AvdImage>();
        // Every refused image is loaded as firmware; each must fail, send the stated number of
        // requests, log its message once and log the parser's Err line once.
        QVERIFY(!img->program(CV_PROGRAM_FIRMWARE, text));
        QCOMPARE(img->sent.size(), exchanges);
        // On failure, all captured lines are printed joined by '|'.
        QVERIFY2(capture.matching(message) == 1, qPrintable(capture.lines().join('|')));
        QCOMPARE(capture.matching("^\\[ \"COM9\" \\] Err$"), 1);     // the parser's failure callback
    }

    void sendFailures_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QList<int>>("primitives");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("exchanges");
        QTest::addColumn<int>("resends");

        imagetext::Writer full;
        // 2048 + 16 bytes make two requests: a full one at 0 and 16 bytes at 0x800.
        full.chunk(0, 2048 + 16);
        imagetext::Writer gap;
        gap.chunk(0, 0x400).chunk(0x1000, 16);

        // Three refusals of the first request give three exchanges and three ReSend lines, and the
        // image fails without the second request being sent.
        QTest::newRow("refused three times") << full.text() << QList<int>{0, 0, 0} << QList<int>() << false << 3 << 3;
        // One refusal: the first request goes twice, then the second once, three exchanges in all.
        QTest::newRow("refused once, then taken") << full.text() << QList<int>{0} << QList<int>() << true << 3 << 1;
        // The status stays 1, but primitive 0x16 instead of the write confirmation 0x12 makes the
        // first exchange a refusal.
        QTest::newRow("other primitive counts as refusal")
            << full.text() << QList<int>() << QList<int>{0x16, 0x12} << true << 3 << 1;
        // The first request is taken; the one at 0x800 is refused three times, giving four
        // exchanges.
        QTest::newRow("last request refused three times") << full.text() << QList<int>{1, 0, 0, 0} << QList<int>()
                                                          << false << 4 << 3;
        // The request at 0 holds gap-filled bytes; after its one refusal the image fails without a
        // ReSend.
        QTest::newRow("gap-filled request is sent once") << gap.text() << QList<int>{0} << QList<int>() << false << 1
                                                         << 0;
    }
    void sendFailures()
    {
        QFETCH(QByteArray, text);
        QFETCH(QList<int>, statuses);
        QFETCH(QList<int>, primitives);
        QFETCH(bool, ok);
        QFETCH(int, exchanges);
        QFETCH(int, resends);
        LogCapture capture;
        auto img = std::make_unique<AvdImage>();
        img->statuses = statuses;
        img->primitives = primitives;
        QCOMPARE(img->program(CV_PROGRAM_FIRMWARE, text), ok);
        QCOMPARE(img->sent.size(), exchanges);
        QCOMPARE(capture.matching("^\\[ \"COM9\" \\] ReSend$"), resends);
        // A refused request is sent again unchanged.
        if (resends > 0) {
            // The first refused exchange is the first 0 status; with no zero status the refusal
            // comes from the primitive list, which here refuses the first exchange.
            const int first = statuses.indexOf(0) >= 0 ? statuses.indexOf(0) : 0;
            QCOMPARE(img->sent[first + 1].data, img->sent[first].data);
            QCOMPARE(img->sent[first + 1].addr, img->sent[first].addr);
        }
    }

    // The CRC of a refused request is not counted: only what the chip took.
    void crcCountsTakenRequestsOnly()
    {
        imagetext::Writer w;
        w.chunk(0, 2048 + 16);
        auto img = std::make_unique<AvdImage>();
        // The first request is refused and sent again; the expected CRC must still cover the 2064
        // bytes only once.
        img->statuses = {0};
        QVERIFY(img->program(CV_PROGRAM_FIRMWARE, w.text()));
        QCOMPARE(img->builder.expectedCrc(), crc32Of(w.flash(0, 2048 + 16)));
    }

    void crcGapFill_data()
    {
        QTest::addColumn<uint>("prev");
        QTest::addColumn<uint>("addr");
        QTest::addColumn<int>("blocks");
        // The rows expect the whole blocks strictly between the request at prev and the one at
        // addr: 0x3000 / 0x800 = 6 steps, less the request at 0, leaves 5; 0xFFF reaches no whole
        // block past 0x800; a lower addr gives none.
        QTest::newRow("0x0000 to 0x3000") << 0u << 0x3000u << 5;
        QTest::newRow("next request") << 0u << 0x800u << 0;
        QTest::newRow("one block") << 0x800u << 0x1800u << 1;
        QTest::newRow("less than two blocks") << 0u << 0xFFFu << 0;
        QTest::newRow("descending") << 0x3000u << 0u << 0;
    }
    void crcGapFill()
    {
        QFETCH(uint, prev);
        QFETCH(uint, addr);
        QFETCH(int, blocks);
        // A nonzero start shows the fill continues a running CRC; the reference feeds blocks *
        // 2048 bytes of 0xFF.
        const uint32_t start = 0x12345678u;
        QCOMPARE(AvdRequestBuilder::crc32_fill(start, prev, addr),
                 checksum::crc32_update_fill(start, 0xFF, static_cast<size_t>(blocks) * 2048));
    }

    void eraseRequests_data()
    {
        QTest::addColumn<_CV_PROGRAM_TYPE_E>("type");
        QTest::addColumn<qint64>("fileSize");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QList<uint>>("addresses");
        QTest::addColumn<int>("count");

        QList<uint> ten;
        // Cola erase addresses step by 0x10000000 from 0x001F0000, one per started 4096 bytes of
        // file: 40000 bytes need 10.
        for (uint i = 0; i < 10; ++i)
            ten << (0x001F0000u + i * 0x10000000u);
        // Firmware gives one request at 0 with count 0x10 whatever its size; cola and att use
        // count 0x30.
        QTest::newRow("firmware") << CV_PROGRAM_FIRMWARE << qint64(123456) << true << QList<uint>{0u} << 0x10;
        QTest::newRow("cola 40000 bytes") << CV_PROGRAM_COLA << qint64(40000) << true << ten << 0x30;
        // 4097 bytes pass 4096 by one and so need a second request.
        QTest::newRow("att 4097 bytes") << CV_PROGRAM_ATT << qint64(4097) << true
                                        << QList<uint>{0x00206000u, 0x10206000u} << 0x30;
        QTest::newRow("cola 4096 bytes") << CV_PROGRAM_COLA << qint64(4096) << true << QList<uint>{0x001F0000u} << 0x30;
        // An empty file succeeds with no requests.
        QTest::newRow("empty file") << CV_PROGRAM_COLA << qint64(0) << true << QList<uint>() << 0x30;
        // 255 * 4096 + 1 bytes would need 256 requests, beyond 8 bits, so the call fails and
        // leaves the list empty.
        QTest::newRow("count beyond 8 bits") << CV_PROGRAM_COLA << qint64(255 * 4096 + 1) << false << QList<uint>()
                                             << 0x30;
    }
    void eraseRequests()
    {
        QFETCH(_CV_PROGRAM_TYPE_E, type);
        QFETCH(qint64, fileSize);
        QFETCH(bool, ok);
        QFETCH(QList<uint>, addresses);
        QFETCH(int, count);
        QVector<avd::EraseRequest> out;
        QCOMPARE(avd::eraseRequests(type, fileSize, &out), ok);
        QList<uint> got;
        for (const auto &r : out) {
            got << r.address;
            QCOMPARE(int(r.count), count);
        }
        QCOMPARE(got, addresses);
    }

    // The count comes from the size of the image file itself.
    void eraseRequestsFromFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile f(dir.filePath("Conf.spihex"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 40000 bytes of ':' give a file of the size the cola row uses.
        QCOMPARE(f.write(QByteArray(40000, ':')), qint64(40000));
        f.close();
        QVector<avd::EraseRequest> out;
        QVERIFY(avd::eraseRequests(CV_PROGRAM_COLA, QFileInfo(f.fileName()).size(), &out));
        QCOMPARE(out.size(), 10);
        QCOMPARE(out.first().address, 0x001F0000u);
        QCOMPARE(out.last().address, 0x901F0000u);
        auto p = std::make_unique<_cv_avd_send_packet_t>();
        flashloader::fillErase(p.get(), out.last().address, out.last().count);
        // The first ten bytes are head 'F', length 7 little-endian, primitive 0x15, then address
        // 0x901F0000 and count 0x0030, both little-endian; the trailing CRC is left out.
        QCOMPARE(flashloader::pack(p.get()).left(10), QByteArray::fromHex("46 0700 15 00001F90 3000"));
    }

    // A builder reused for the next image starts from nothing.
    void resetBetweenImages()
    {
        imagetext::Writer fw;
        fw.chunk(0, 100);
        imagetext::Writer cola;
        cola.chunk(0x001F0000, 64);
        auto img = std::make_unique<AvdImage>();
        QVERIFY(img->program(CV_PROGRAM_FIRMWARE, fw.text()));
        QVERIFY(img->program(CV_PROGRAM_COLA, cola.text()));
        // firmware_size from the first image must not carry into the cola run, and the CRC must
        // cover only the cola bytes.
        QCOMPARE(img->builder.firmware_size, 0u);
        QCOMPARE(img->builder.cola_size, 64u);
        QCOMPARE(img->builder.expectedCrc(), crc32Of(cola.flash(0x001F0000, 64)));
    }
};

// Runs the tests without a QApplication.
QTEST_APPLESS_MAIN(TestAvdRequest)
#include "test_avdrequest.moc"
