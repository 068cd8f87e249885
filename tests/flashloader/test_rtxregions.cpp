/*
 * Tests RtxRegionWalk on SPIHEX text built by imagetext::Writer. Each image is walked once in
 * calculation mode, which must send nothing and must yield the regions and erase addresses. It is
 * walked again in write mode, where a scripted exchange decodes every packed write request. Region
 * bounds, the tail of the request list, word counts and each region's CRC are checked against what
 * the requests put into flash. Refused images must fail in both modes with the expected log line,
 * and a refused confirmation must leave the walk unfinished.
 */
#include <QtTest>
#include <memory>

#include "support/imagetext.h"
#include "transport/checksum.h"
#include "upgrade/rtxregions.h"
#include "support/logcapture.h"

namespace {

using testsupport::LogCapture;

// One write request decoded from its packed bytes; words is half the data length.
struct SentRequest {
    uint32_t addr;
    int len;
    int words;
    QByteArray data;
};

// A walk over SPIHEX text whose exchange records every write request and
// confirms it with the next scripted status (1 when the script is empty).
struct Walk {
    RtxRegionWalk walk;
    QList<SentRequest> sent;
    // Scripted confirmation statuses, taken front first, one per request sent.
    QList<int> statuses;

    Walk()
    {
        walk.setExchange([this](st_rtx_send_packet &req, st_rtx_recv_packet &cfm) {
            const QByteArray bytes = flashloader::pack(&req);
            if (bytes.isEmpty())
                return false;
            const auto *b = reinterpret_cast<const uint8_t *>(bytes.constData());
            SentRequest s;
            // The packed layout read here puts the payload length in bytes 1 and 2
            // (little-endian), the address from byte 4, the word count in bytes 8 and 9, and data
            // from byte 10. The length counts seven payload bytes ahead of the data, so 2055
            // yields 2048 data bytes.
            s.len = b[1] | (b[2] << 8);
            s.addr = flashloader::getU32(b + 4);
            s.words = b[8] | (b[9] << 8);
            s.data = bytes.mid(10, s.len - 7);
            sent << s;
            cfm.head = flashloader::kPacketHead;
            cfm.len = 8;
            memset(cfm.payload, 0, sizeof cfm.payload);
            cfm.payload[0] = flashloader::WriteCfm;
            // With no script, status 1 is returned and the walks in these tests complete. A script
            // such as {1, 0} accepts the first request and refuses the second.
            cfm.payload[flashloader::kWriteCfmStatusIndex] = static_cast<uint8_t>(statuses.isEmpty() ? 1 : statuses.takeFirst());
            return true;
        });
    }

    bool run(EM_RTX_RW_EVENT_t mode, const QByteArray &text)
    {
        // QBuffer needs a non-const QByteArray, so the text is copied. reset(mode) selects
        // calculation or write mode before the walk.
        QByteArray copy = text;
        QBuffer file(&copy);
        file.open(QIODevice::ReadOnly);
        walk.reset(mode);
        return walk.walkFile(&file);
    }
    QStringList regions() const
    {
        QStringList out;
        // The end is one past the last byte: 33 bytes at 0x08000000, padded to 34, print as
        // 08000000-08000022.
        for (int i = 0; i < walk.regionCount(); ++i)
            out << QStringLiteral("%1-%2").arg(walk.region(i).start, 8, 16, QLatin1Char('0'))
                       .arg(walk.region(i).end, 8, 16, QLatin1Char('0'));
        return out;
    }
    QStringList requests() const
    {
        QStringList out;
        // Printed as addr:len:words, for example 08030000:263:128 for 256 data bytes.
        for (const SentRequest &s : sent)
            out << QStringLiteral("%1:%2:%3").arg(s.addr, 8, 16, QLatin1Char('0')).arg(s.len).arg(s.words);
        return out;
    }
};

uint32_t crc32Of(const QByteArray &bytes)
{
    return checksum::crc32(reinterpret_cast<const uint8_t *>(bytes.constData()), static_cast<size_t>(bytes.size()));
}

// The expected erase list: range(0x08000000, 3, 0x1000) gives 0x08000000, 0x08001000 and
// 0x08002000.
QList<uint> range(uint start, int count, uint step)
{
    QList<uint> out;
    for (int i = 0; i < count; ++i)
        out << start + static_cast<uint>(i) * step;
    return out;
}

} // namespace

class TestRtxRegions : public QObject
{
    Q_OBJECT
private slots:
    void regions_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("regions");
        QTest::addColumn<QStringList>("lastRequests");
        QTest::addColumn<QList<uint>>("erase");

        imagetext::Writer segments;
        // The first segment ends where the second begins, so one region runs on. Its last request
        // at 0x08010000 is padded to 2048 bytes and ends the region at 0x08010800. Erase steps by
        // 0x1000, giving 0x10000 / 0x1000 + 1 = 17 addresses, plus 0x08030000 for the second
        // region.
        segments.chunk(0x08000000, 0x10000, 32).chunk(0x08010000, 0x40, 32).chunk(0x08030000, 0x100, 32);
        QTest::newRow("0x0801 continues, 0x0803 starts a region")
            << segments.text() << QStringList{"08000000-08010800", "08030000-08030100"}
            << QStringList{"08010000:2055:1024", "08030000:263:128"}
            << (range(0x08000000, 17, 0x1000) << 0x08030000u);

        imagetext::Writer sectors;
        // 0x2800 bytes touch three 0x1000 steps, and the last request carries the final 0x800
        // bytes from 0x08002000.
        sectors.chunk(0x08000000, 0x2800, 32);
        QTest::newRow("0x2800 bytes: three erase requests")
            << sectors.text() << QStringList{"08000000-08002800"} << QStringList{"08002000:2055:1024"}
            << range(0x08000000, 3, 0x1000);

        imagetext::Writer padded;
        // The 0x100-byte gap lies within one 2048-byte request, so that request spans 0x300 bytes:
        // 775 = 7 + 768, which is 384 words.
        padded.chunk(0x08000000, 0x100, 32).chunk(0x08000200, 0x100, 32);
        QTest::newRow("gap inside a request is filled")
            << padded.text() << QStringList{"08000000-08000300"} << QStringList{"08000000:775:384"}
            << QList<uint>{0x08000000u};

        imagetext::Writer split;
        // 0x08001000 lies past the first request's padded end at 0x08000800, so a second region
        // starts there.
        split.chunk(0x08000000, 0x100, 32).chunk(0x08001000, 0x100, 32);
        QTest::newRow("gap beyond the request begins a region")
            << split.text() << QStringList{"08000000-08000800", "08001000-08001100"}
            << QStringList{"08000000:2055:1024", "08001000:263:128"} << QList<uint>{0x08000000u, 0x08001000u};

        imagetext::Writer odd;
        // 33 is odd, so one 0xFF makes 34 bytes: 41 = 7 + 34, which is 17 words.
        odd.chunk(0x08000000, 33, 32);
        QTest::newRow("33 bytes: one 0xFF appended") << odd.text() << QStringList{"08000000-08000022"}
                                                     << QStringList{"08000000:41:17"} << QList<uint>{0x08000000u};

        imagetext::Writer at64k;
        at64k.chunk(0x00010000, 0x40, 32);
        QTest::newRow("first data 0x10000 above base 0") << at64k.text() << QStringList{"00010000-00010040"}
                                                         << QStringList{"00010000:71:32"} << QList<uint>{0x00010000u};

        imagetext::Writer ten;
        for (uint i = 0; i < 10; ++i)
            ten.chunk(0x08000000 + i * 0x20000, 32, 32);
        QStringList tenRegions;
        // Each type 4 record fills the open request up; the last region
        // ends with its data.
        for (uint i = 0; i < 10; ++i)
            tenRegions << QStringLiteral("%1-%2").arg(0x08000000 + i * 0x20000, 8, 16, QLatin1Char('0'))
                              .arg(0x08000000 + i * 0x20000 + (i < 9 ? 0x800 : 0x20), 8, 16, QLatin1Char('0'));
        // The last region starts at 0x08000000 + 9 * 0x20000 = 0x08120000 and sends only its 32
        // bytes, as 39:16.
        QTest::newRow("ten regions") << ten.text() << tenRegions << QStringList{"08120000:39:16"}
                                     << range(0x08000000, 10, 0x20000);
    }
    void regions()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, regions);
        QFETCH(QStringList, lastRequests);
        QFETCH(QList<uint>, erase);

        // The erase step walks without sending; the write step sends.
        Walk calc;
        // Calculation mode must reach the same regions as the write run below without a single
        // exchange.
        QVERIFY(calc.run(EM_RTX_CALC_EVENT, text));
        QCOMPARE(calc.regions(), regions);
        QVERIFY(calc.sent.isEmpty());
        QList<uint> eraseGot;
        for (uint32_t a : calc.walk.eraseAddresses())
            eraseGot << a;
        QCOMPARE(eraseGot, erase);

        Walk write;
        QVERIFY(write.run(EM_RTX_WRITE_EVENT, text));
        QCOMPARE(write.regions(), regions);
        const QStringList reqs = write.requests();
        // Only the tail of the request list is compared, as many entries as lastRequests holds.
        QCOMPARE(reqs.mid(reqs.size() - lastRequests.size()), lastRequests);

        // Region CRCs are those of the flash content the chip holds then:
        // what was written, 0xFF in the gaps and behind odd data.
        QByteArray flash;
        for (const SentRequest &s : write.sent)
            QCOMPARE(s.words * 2, s.data.size());
        for (int i = 0; i < write.walk.regionCount(); ++i) {
            const st_rtx_region &r = write.walk.region(i);
            // The region starts as all 0xFF, so gaps and padding not carried by any request keep
            // that value.
            QByteArray content(static_cast<int>(r.end - r.start), '\xFF');
            // A request is placed by its start address alone, at its offset within the region.
            for (const SentRequest &s : write.sent)
                if (s.addr >= r.start && s.addr < r.end)
                    content.replace(static_cast<int>(s.addr - r.start), s.data.size(), s.data);
            QCOMPARE(r.crc, crc32Of(content));
        }
    }

    // What the requests carry is the image, at its own addresses.
    void requestsCarryTheImage()
    {
        imagetext::Writer w;
        // Two segments with a 0x200-byte gap between them. Each request's data, fill included,
        // must equal the writer's flash content at the same address.
        w.chunk(0x08000000, 0x1000, 32).chunk(0x08000000 + 0x1200, 0x80, 32);
        Walk write;
        QVERIFY(write.run(EM_RTX_WRITE_EVENT, w.text()));
        for (const SentRequest &s : write.sent)
            QCOMPARE(s.data, w.flash(s.addr, static_cast<uint32_t>(s.data.size())));
    }

    void refusedImages_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");

        imagetext::Writer base;
        base.chunk(0x08000000, 64, 32);
        QByteArray crlf = base.text();
        // CR LF line ends must be refused as a parse error.
        crlf.replace("\n", "\r\n");
        QTest::newRow("CR LF line end") << crlf << "spihex_data_parse err$";
        QTest::newRow("no end-of-file record") << base.textWithoutEnd() << "SpihexFile.readLine err$";
        QByteArray letter = base.text();
        // Character 12 of the text becomes 'x', which is no hex digit.
        letter[12] = 'x';
        QTest::newRow("letter that is no hex digit") << letter << "spihex_data_parse err$";

        imagetext::Writer thirty;
        // Records are 30 bytes, so 68 of them fill 2040 bytes and the 69th spans 2040 to 2070,
        // crossing the 2048-byte request. The empty message means the walk must fail without
        // logging anything.
        thirty.chunk(0x08000000, 30 * 69, 30);
        QTest::newRow("record overflows the request") << thirty.text() << QString();

        imagetext::Writer eleven;
        for (uint i = 0; i < 11; ++i)
            eleven.chunk(0x08000000 + i * 0x20000, 32, 32);
        // An eleventh region exceeds the limit named in the message.
        QTest::newRow("eleven regions") << eleven.text() << "more than 10 regions$";

        imagetext::Writer noExt(false);
        // With false the writer puts no type 4 record ahead of the data.
        noExt.chunk(0, 64, 32);
        QTest::newRow("data before any type 4 record") << noExt.text()
                                                       << "data record before any extended linear address record$";
        QTest::newRow("no data") << (imagetext::extLinear(0x0800) + imagetext::endOfFile())
                                 << "spihex file holds no data$";
        QTest::newRow("end of file only") << imagetext::endOfFile() << "spihex file holds no data$";

        imagetext::Writer mixed;
        // A 16-byte record is followed by 32-byte records from 0x08000010. The expected refusal
        // names 0x8000030, the second of those 32-byte records.
        mixed.chunk(0x08000000, 16, 16).chunk(0x08000010, 96, 32);
        QTest::newRow("records longer than the segment's first") << mixed.text() << "out of place at 0x8000030$";

        imagetext::Writer descending;
        // A record at 0x08000020 repeats addresses that the first chunk already wrote.
        descending.chunk(0x08000000, 0x40, 32).data(0x08000020, imagetext::pattern(0x08000020, 32));
        QTest::newRow("descending record") << descending.text() << "out of place at 0x8000020$";

        imagetext::Writer below;
        below.chunk(0x08010000, 0x40, 32).chunk(0x08000000, 0x40, 32);
        QTest::newRow("segment below the written data") << below.text() << "out of place at 0x8000000$";

        QTest::newRow("one-byte type 4 record")
            << (imagetext::record(4, 0, QByteArray(1, '\x08')) + imagetext::endOfFile())
            << "extended address record too short$";
    }
    void refusedImages()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        // Both modes must refuse the same text in the same way.
        for (EM_RTX_RW_EVENT_t mode : {EM_RTX_CALC_EVENT, EM_RTX_WRITE_EVENT}) {
            LogCapture capture;
            Walk w;
            QVERIFY(!w.run(mode, text));
            if (message.isEmpty()) {
                QVERIFY2(capture.lines().isEmpty(), qPrintable(capture.lines().join('|')));
            } else {
                // Messages are regular expressions anchored at the end. Exactly one line must
                // match, and at least one line must carry the program_firmware or
                // spihex_data_parse prefix.
                QVERIFY2(capture.matching(message) == 1, qPrintable(capture.lines().join('|')));
                QVERIFY2(capture.matching("^\\[ \\S+ : \\d+ : program_firmware|^\\[ \\S+ : \\d+ : spihex_data_parse") >= 1,
                         qPrintable(capture.lines().join('|')));
            }
        }
    }

    // A misplaced record is refused before the request it would shift is
    // sent, so nothing wrong reaches the chip.
    void misplacedRecordSendsNothing()
    {
        imagetext::Writer mixed;
        mixed.chunk(0x08000000, 16, 16).chunk(0x08000010, 96, 32);
        Walk w;
        // The refusal at 0x8000030 falls inside the first 2048-byte request, so no exchange has
        // happened yet.
        QVERIFY(!w.run(EM_RTX_WRITE_EVENT, mixed.text()));
        QVERIFY(w.sent.isEmpty());
    }

    void refusedConfirmationStopsTheWalk_data()
    {
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<int>("exchanges");
        // 2048 + 64 bytes make one full request and one of 64 bytes, and status 0 refuses.
        // Refusing the first stops after one exchange; accepting it and refusing the second stops
        // after two.
        QTest::newRow("full request") << QList<int>{0} << 1;
        QTest::newRow("last request") << QList<int>{1, 0} << 2;
    }
    void refusedConfirmationStopsTheWalk()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(int, exchanges);
        imagetext::Writer w;
        w.chunk(0x08000000, 2048 + 64, 32);
        Walk walk;
        walk.statuses = statuses;
        QVERIFY(!walk.run(EM_RTX_WRITE_EVENT, w.text()));
        QCOMPARE(walk.sent.size(), exchanges);
        // A refused confirmation makes run return false and leaves finished() false.
        QVERIFY(!walk.walk.finished());
    }

    // Segment and start address records are skipped.
    void otherRecordTypesSkipped()
    {
        imagetext::Writer w;
        // Type 2 before the data, and types 5 and 3 after it, must leave only the data's own
        // region.
        w.raw(imagetext::record(2, 0, QByteArray::fromHex("1000")))
            .chunk(0x08000000, 64, 32)
            .raw(imagetext::record(5, 0, QByteArray::fromHex("08000000")))
            .raw(imagetext::record(3, 0, QByteArray::fromHex("00000000")));
        Walk walk;
        QVERIFY(walk.run(EM_RTX_CALC_EVENT, w.text()));
        QCOMPARE(walk.regions(), QStringList{"08000000-08000040"});
    }
};

// QTEST_APPLESS_MAIN builds main without creating a Qt application object.
QTEST_APPLESS_MAIN(TestRtxRegions)
#include "test_rtxregions.moc"
