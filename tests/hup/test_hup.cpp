/*
 * Checks the Hup framing codec against fixed byte vectors and by round trips. A frame is a
 * side-specific first byte (BB when packed by a PC-side Hup, AA by a unit-side one), then DD, a
 * command byte, a little-endian two-byte length, the payload and an XOR checksum over all earlier
 * bytes. The packed helper builds frames with hup_pack. The feed helper pushes bytes one at a time
 * through hup_unpack, which keeps parser state in the Hup object between calls, and records each
 * return code plus each finished frame's command and payload.
 */
#include <QtTest>
#include <memory>

#include "transport/hup.h"

namespace {
QByteArray packed(Hup &h, char cmd, const QByteArray &data)
{
    auto out = std::make_unique<packegebuf>();
    // hup_pack takes a non-const pointer, so the payload is copied. An empty payload is passed as
    // nullptr, which the refusal test shows is accepted only with length zero.
    QByteArray copy = data;
    int n = h.hup_pack(cmd, copy.isEmpty() ? nullptr : copy.data(),
                       static_cast<unsigned short>(copy.size()), out.get());
    // A negative count means refusal and gives an empty array, so a refused pack never equals an
    // expected frame.
    return n < 0 ? QByteArray() : QByteArray(out->buf, n);
}

struct Feed {
    QList<int> results;
    QList<QByteArray> payloads;
    QList<char> cmds;
};

Feed feed(Hup &h, const QByteArray &bytes)
{
    Feed f;
    auto payload = std::make_unique<databuf>();
    // cmd and len persist across calls and are read only when a call returns UnpackFrame; the
    // payload buffer is reused for every frame.
    char cmd = 0;
    unsigned short len = 0;
    for (char b : bytes) {
        int r = h.hup_unpack(b, &cmd, payload.get(), &len);
        f.results << r;
        if (r == Hup::UnpackFrame) {
            f.payloads << QByteArray(payload->buf, len);
            f.cmds << cmd;
        }
    }
    return f;
}
} // namespace

class TestHup : public QObject
{
    Q_OBJECT
private slots:
    void packVectors_data()
    {
        QTest::addColumn<bool>("fromPc");
        QTest::addColumn<int>("cmd");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("frame");
        // Checksum worked: BB^DD = 66 and 66^B1 = D7. With no payload the frame is six bytes.
        QTest::newRow("identify") << true << 0xB1 << QByteArray() << QByteArray::fromHex("BBDDB10000D7");
        // BB^DD^01^02^00^10^20 = 55. fromHex skips the space inside the string.
        QTest::newRow("two bytes") << true << 0x01 << QByteArray::fromHex("1020") << QByteArray::fromHex("BBDD0102001020 55");
        // The same frame from the unit side: AA replaces BB, so the checksum becomes 44.
        QTest::newRow("unit side") << false << 0x01 << QByteArray::fromHex("1020") << QByteArray::fromHex("AADD0102001020 44");
    }
    void packVectors()
    {
        QFETCH(bool, fromPc);
        QFETCH(int, cmd);
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, frame);
        Hup h(fromPc);
        QCOMPARE(packed(h, static_cast<char>(cmd), payload), frame);
    }

    void packRefusesBadArguments()
    {
        Hup h(true);
        auto out = std::make_unique<packegebuf>();
        char d[2] = {1, 2};
        // 0xFFFF is beyond the largest payload, so the length alone is refused.
        QCOMPARE(h.hup_pack(1, d, 0xFFFF, out.get()), -1);
        QCOMPARE(h.hup_pack(1, nullptr, 2, out.get()), -1);
        QCOMPARE(h.hup_pack(1, d, 2, nullptr), -1);
        // No payload with zero length is valid and yields the bare six-byte frame.
        QCOMPARE(h.hup_pack(1, nullptr, 0, out.get()), 6);
    }

    void packLargestPayloadRoundTrips()
    {
        Hup pc(true), unit(false);
        QByteArray big(HUP_MAX_PAYLOAD, '\0');
        for (int i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 7);
        // Packed by the unit and read by the PC side, because a PC-side parser does not accept
        // BB-headed frames.
        QByteArray frame = packed(unit, 0x42, big);
        QCOMPARE(frame.size(), HUP_MAX_FRAME);
        Feed f = feed(pc, frame);
        QCOMPARE(f.payloads.size(), 1);
        QCOMPARE(f.payloads.first(), big);
    }

    void unpackByteByByte()
    {
        Hup h(true);
        Feed f = feed(h, QByteArray::fromHex("AADD010200102044"));
        // 1 while hunting or inside a frame, 0 once the AA DD header is complete, and 2
        // (UnpackFrame) on a correct checksum byte.
        QCOMPARE(f.results, (QList<int>{1, 0, 1, 1, 1, 1, 1, 2}));
        QCOMPARE(f.cmds, QList<char>{0x01});
        QCOMPARE(f.payloads.first(), QByteArray::fromHex("1020"));
    }

    void badChecksumThenResync()
    {
        Hup h(true);
        Feed f = feed(h, QByteArray::fromHex("AADD010200102045" "AADD010200102044"));
        // A checksum byte of 45 instead of 44 ends the frame with 3. The parser then hunts again,
        // so the next frame decodes normally.
        QCOMPARE(f.results.mid(0, 8), (QList<int>{1, 0, 1, 1, 1, 1, 1, 3}));
        QCOMPARE(f.results.mid(8), (QList<int>{1, 0, 1, 1, 1, 1, 1, 2}));
        QCOMPARE(f.payloads.size(), 1);
    }

    void repeatedFirstHeaderByte()
    {
        Hup h(true);
        Feed f = feed(h, QByteArray::fromHex("AAAADD"));
        // The second AA is taken as a fresh frame start, so the following DD still completes the
        // header.
        QCOMPARE(f.results, (QList<int>{1, 1, 0}));
    }

    void zeroLengthFrameGoesToChecksum()
    {
        Hup h(true);
        // AA DD B1 00 00 checksum = AA^DD^B1 = C6
        Feed f = feed(h, QByteArray::fromHex("AADDB10000C6"));
        QCOMPARE(f.results.last(), 2);
        QCOMPARE(f.payloads.first(), QByteArray());
        QCOMPARE(f.cmds.first(), static_cast<char>(0xB1));
    }

    void wrongDirectionIgnored()
    {
        Hup h(true);
        // BB is never taken as a start here, so every byte returns 1.
        Feed f = feed(h, QByteArray::fromHex("BBDD0102001020 55"));
        for (int r : f.results)
            QCOMPARE(r, 1);
    }

    void oversizedLengthIsRefusedAndHuntResumes()
    {
        Hup h(true);
        // Length field 0xFFFF must not be taken as a payload: the frame is
        // dropped and the next frame is found right behind it.
        QByteArray bytes = QByteArray::fromHex("AADD01FFFF") + QByteArray(300, '\x11')
                         + QByteArray::fromHex("AADD010200102044");
        // None of the 0x11 filler bytes is AA, so the parser hunts through them until the real
        // frame.
        Feed f = feed(h, bytes);
        QCOMPARE(f.payloads.size(), 1);
        QCOMPARE(f.payloads.first(), QByteArray::fromHex("1020"));
    }

    void nullOutPointersChangeNothing()
    {
        Hup h(true);
        auto payload = std::make_unique<databuf>();
        char cmd;
        unsigned short len;
        QCOMPARE(h.hup_unpack(char(0xAA), nullptr, payload.get(), &len), 3);
        QCOMPARE(h.hup_unpack(char(0xAA), &cmd, nullptr, &len), 3);
        QCOMPARE(h.hup_unpack(char(0xAA), &cmd, payload.get(), nullptr), 3);
        // Still hunting: the frame is recognised from its first byte.
        Feed f = feed(h, QByteArray::fromHex("AADD010200102044"));
        QCOMPARE(f.results, (QList<int>{1, 0, 1, 1, 1, 1, 1, 2}));
    }

    void splitAndJoinedFrames()
    {
        Hup h(true);
        QByteArray two = QByteArray::fromHex("AADD010200102044") + QByteArray::fromHex("AADDB10000C6");
        Feed f = feed(h, two);
        // The second frame starts right after the first one's checksum and has zero length.
        QCOMPARE(f.cmds, (QList<char>{0x01, static_cast<char>(0xB1)}));
    }
};

QTEST_APPLESS_MAIN(TestHup)
#include "test_hup.moc"
