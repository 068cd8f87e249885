/*
 * Checks the flashloader framing, where each request or confirmation is 'F', a little-endian
 * 16-bit payload length, the payload and a little-endian CRC-16 of the payload. The tests build
 * confirmation frames by hand and compare the fill* request builders and pack() against expected
 * bytes. They feed unpack() and ConfirmCollector with noise, stray 'F' bytes, and corrupt or
 * partial frames. They also pin the confirmation field readers, the packet struct sizes and the
 * XOR helper.
 */
#include <QtTest>
#include <memory>

#include "upgrade/flashloaderpacket.h"

namespace {
// A sound confirmation packet around the payload.
QByteArray confirmation(const QByteArray &payload)
{
    // Builds the frame by hand so it can be compared with pack(): 'F', the length low byte then
    // high byte, the payload, then the CRC-16 low byte then high byte.
    QByteArray out("F");
    out.append(static_cast<char>(payload.size() & 0xFF));
    out.append(static_cast<char>(payload.size() >> 8));
    out.append(payload);
    const uint16_t crc = flashloader::crc16(reinterpret_cast<const uint8_t *>(payload.constData()),
                                            static_cast<size_t>(payload.size()));
    out.append(static_cast<char>(crc & 0xFF));
    out.append(static_cast<char>(crc >> 8));
    return out;
}

QByteArray packed(_cv_avd_send_packet_t &p)
{
    return flashloader::pack(&p);
}
} // namespace

class TestFlashloaderPacket : public QObject
{
    Q_OBJECT
private slots:
    void crc16Values()
    {
        const QByteArray digits("123456789");
        // The nine digits are the usual CRC check input, and 0x31C3 is the value expected for
        // them.
        QCOMPARE(flashloader::crc16(reinterpret_cast<const uint8_t *>(digits.constData()), 9), uint16_t(0x31C3));
        // Empty input must give 0, even with a null pointer.
        QCOMPARE(flashloader::crc16(nullptr, 0), uint16_t(0));
    }

    void requests_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("wire");
        // Only the first row pins the full wire bytes; the others check payload, header and CRC.
        QTest::newRow("read SW version") << 0 << QByteArray::fromHex("46 0100 0D ADD1");
        QTest::newRow("write config") << 1 << QByteArray();
        QTest::newRow("read proprietary data") << 2 << QByteArray();
        QTest::newRow("erase cola") << 3 << QByteArray();
        QTest::newRow("crc") << 4 << QByteArray();
    }
    void requests()
    {
        QFETCH(int, kind);
        QFETCH(QByteArray, wire);
        auto p = std::make_unique<_cv_avd_send_packet_t>();
        QByteArray payload;
        // Each expected payload begins with the primitive byte, and multi-byte fields are
        // little-endian, e.g. address 0x101F0000 as 00 00 1F 10 and count 0x0030 as 30 00.
        switch (kind) {
        case 0:
            flashloader::fillReadSwVersion(p.get());
            payload = QByteArray::fromHex("0D");
            break;
        case 1:
            flashloader::fillWriteConfig(p.get());
            payload = QByteArray::fromHex("0F 0000000000000000000000 6003");
            break;
        case 2:
            flashloader::fillReadProprietaryData(p.get());
            payload = QByteArray::fromHex("1F 00");
            break;
        case 3:
            flashloader::fillErase(p.get(), 0x101F0000, 0x0030);
            payload = QByteArray::fromHex("15 00001F10 3000");
            break;
        default:
            flashloader::fillCrc(p.get(), 0x00206000, 0x1234);
            payload = QByteArray::fromHex("13 00602000 34120000");
            break;
        }
        const QByteArray bytes = packed(*p);
        // Strips the three header bytes and the two CRC bytes, leaving the payload.
        QCOMPARE(bytes.mid(3, bytes.size() - 5), payload);
        // These payloads are under 256 bytes, so the length high byte is 0.
        QCOMPARE(bytes.left(3), QByteArray("F") + char(payload.size()) + char(0));
        QCOMPARE(bytes, confirmation(payload));     // same framing both ways
        // The fill functions also store the CRC in the struct, and it must match the one put on
        // the wire.
        QCOMPARE(p->crc, flashloader::crc16(p->payload, p->len));
        if (!wire.isEmpty())
            QCOMPARE(bytes, wire);
    }

    void packLengthLimits_data()
    {
        QTest::addColumn<int>("len");
        QTest::addColumn<int>("wireBytes");
        // Wire size is payload + 5: 1 byte gives 6, and 2055 gives 2060, the largest accepted; 0
        // and anything over 2055 yield an empty result and the error "err len".
        QTest::newRow("0 refused") << 0 << 0;
        QTest::newRow("1") << 1 << 6;
        QTest::newRow("2055") << 2055 << 2060;
        QTest::newRow("2056 refused") << 2056 << 0;
        QTest::newRow("65535 refused") << 65535 << 0;
    }
    void packLengthLimits()
    {
        QFETCH(int, len);
        QFETCH(int, wireBytes);
        auto p = std::make_unique<_cv_avd_send_packet_t>();
        p->head = flashloader::kPacketHead;
        p->len = static_cast<uint16_t>(len);
        // A varying pattern fills the whole payload, so a CRC taken over the wrong number of bytes
        // would differ.
        for (int i = 0; i < flashloader::kMaxRequestPayloadBytes; ++i)
            p->payload[i] = static_cast<uint8_t>(i * 13);
        QString error;
        const QByteArray bytes = flashloader::pack(p.get(), &error);
        QCOMPARE(bytes.size(), wireBytes);
        if (wireBytes == 0) {
            QCOMPARE(error, QStringLiteral("err len"));
            return;
        }
        QVERIFY(error.isEmpty());
        QCOMPARE(uint8_t(bytes[1]), uint8_t(len & 0xFF));
        QCOMPARE(uint8_t(bytes[2]), uint8_t(len >> 8));
        const uint16_t crc = flashloader::crc16(p->payload, static_cast<size_t>(len));
        QCOMPARE(uint8_t(bytes[wireBytes - 2]), uint8_t(crc & 0xFF));
        QCOMPARE(uint8_t(bytes[wireBytes - 1]), uint8_t(crc >> 8));
    }

    void unpackStreams_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("payload");

        const QByteArray cfm = confirmation(QByteArray::fromHex("0E 01 02"));
        const QByteArray other = confirmation(QByteArray::fromHex("10 AA"));
        QByteArray corrupt = cfm;
        // Changes payload byte 1 from 0x01 to 0x7F so the CRC no longer matches.
        corrupt[4] = 0x7F;
        // 255 is the largest length the rows accept; 256 is skipped.
        const QByteArray full255 = confirmation(QByteArray(255, '\x12'));

        // The first 'F' whose length and CRC check out and whose frame fits in the buffer decides;
        // noise, candidates of length 0 or 256, bad CRCs and frames running past the end are
        // passed over.
        QTest::newRow("sound") << cfm << true << QByteArray::fromHex("0E0102");
        QTest::newRow("noise before") << (QByteArray::fromHex("00 13 37") + cfm) << true << QByteArray::fromHex("0E0102");
        QTest::newRow("bytes behind ignored") << (cfm + other) << true << QByteArray::fromHex("0E0102");
        QTest::newRow("first sound packet decides") << (other + cfm) << true << QByteArray::fromHex("10AA");
        // 46 0001 claims a 256-byte payload.
        QTest::newRow("length 256 skipped") << (QByteArray::fromHex("46 0001") + cfm) << true
                                            << QByteArray::fromHex("0E0102");
        QTest::newRow("length 0 skipped") << (QByteArray::fromHex("46 0000 0000") + cfm) << true
                                          << QByteArray::fromHex("0E0102");
        QTest::newRow("stray F before a packet") << (QByteArray("FF") + cfm) << true << QByteArray::fromHex("0E0102");
        QTest::newRow("corrupted, then sound") << (corrupt + cfm) << true << QByteArray::fromHex("0E0102");
        QTest::newRow("length 255") << full255 << true << QByteArray(255, '\x12');
        // A stray 'F' whose length reaches past the buffer: the complete
        // packet behind it still counts.
        QTest::newRow("stray F claiming more than follows") << (QByteArray::fromHex("46 2000") + cfm) << true
                                                            << QByteArray::fromHex("0E0102");
        // Looks like the start of a request with length 9, which needs more bytes than follow.
        QTest::newRow("partial echo of a request") << (QByteArray::fromHex("46 0900 13") + cfm) << true
                                                   << QByteArray::fromHex("0E0102");
        QTest::newRow("sound packet, then a stray F") << (cfm + "F") << true << QByteArray::fromHex("0E0102");
        // Neither the stray header nor the cut packet is complete.
        QTest::newRow("stray F, packet incomplete") << (QByteArray::fromHex("46 2000") + cfm.left(6)) << false
                                                    << QByteArray();
        QTest::newRow("corrupted only") << corrupt << false << QByteArray();
        QTest::newRow("length byte missing") << cfm.left(2) << false << QByteArray();
        QTest::newRow("payload incomplete") << cfm.left(5) << false << QByteArray();
        QTest::newRow("crc incomplete") << cfm.left(cfm.size() - 1) << false << QByteArray();
        QTest::newRow("no F") << QByteArray::fromHex("00 01 02 03") << false << QByteArray();
        QTest::newRow("empty") << QByteArray() << false << QByteArray();
    }
    void unpackStreams()
    {
        QFETCH(QByteArray, stream);
        QFETCH(bool, ok);
        QFETCH(QByteArray, payload);
        auto p = std::make_unique<_cv_avd_recv_packet_t>();
        // Output fields are checked only on success.
        QCOMPARE(flashloader::unpack(stream.constData(), static_cast<unsigned int>(stream.size()), p.get()), ok);
        if (ok) {
            QCOMPARE(p->head, uint8_t('F'));
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(p->payload), p->len), payload);
            QCOMPARE(p->crc, flashloader::crc16(p->payload, p->len));
        }
    }

    // Bytes arrive in pieces: the whole buffer is unpacked again each time.
    void unpackGrowingBuffer()
    {
        // The leading 0x55 is noise, and the trailing 01 is the write status. Every prefix, the
        // empty one included, must fail; only the full buffer yields the packet.
        const QByteArray stream = QByteArray::fromHex("55") + confirmation(QByteArray::fromHex("12 00000000 0000 01"));
        auto p = std::make_unique<_cv_avd_recv_packet_t>();
        for (int n = 0; n < stream.size(); ++n)
            QVERIFY(!flashloader::unpack(stream.constData(), static_cast<unsigned int>(n), p.get()));
        QVERIFY(flashloader::unpack(stream.constData(), static_cast<unsigned int>(stream.size()), p.get()));
        QVERIFY(flashloader::confirmStatusOk(*p, flashloader::kWriteCfmStatusIndex));
    }

    void unpackRefusesNull()
    {
        auto p = std::make_unique<_cv_avd_recv_packet_t>();
        const QByteArray cfm = confirmation("\x0E");
        // A null buffer with a nonzero length fails, and so does a null output.
        QVERIFY(!flashloader::unpack(nullptr, 5, p.get()));
        QVERIFY(!flashloader::unpack(cfm.constData(), static_cast<unsigned int>(cfm.size()), nullptr));
    }

    // A confirmation too short for the field is a failure, whatever an
    // earlier packet left behind in the buffer.
    void confirmationFields()
    {
        auto p = std::make_unique<_cv_avd_recv_packet_t>();
        // The last four payload bytes hold the CRC little-endian: 78 56 34 12 reads 0x12345678.
        const QByteArray crcCfm = confirmation(QByteArray::fromHex("14 00000000 00000000 78563412"));
        QVERIFY(flashloader::unpack(crcCfm.constData(), static_cast<unsigned int>(crcCfm.size()), p.get()));
        uint32_t crc = 0;
        QVERIFY(flashloader::confirmCrc(*p, &crc));
        QCOMPARE(crc, 0x12345678u);

        const QByteArray shortCfm = confirmation(QByteArray::fromHex("16 00"));
        // The two-byte packet lands in the same struct, whose payload still holds the longer
        // packet's bytes; both readers must go by the new length and fail.
        QVERIFY(flashloader::unpack(shortCfm.constData(), static_cast<unsigned int>(shortCfm.size()), p.get()));
        QVERIFY(!flashloader::confirmStatusOk(*p, flashloader::kEraseCfmStatusIndex));
        QVERIFY(!flashloader::confirmCrc(*p, &crc));

        // Five bytes after the primitive reach the erase status, here 01.
        const QByteArray eraseOk = confirmation(QByteArray::fromHex("16 00000000 01"));
        QVERIFY(flashloader::unpack(eraseOk.constData(), static_cast<unsigned int>(eraseOk.size()), p.get()));
        QVERIFY(flashloader::confirmStatusOk(*p, flashloader::kEraseCfmStatusIndex));
    }

    void collectPieces_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QList<int>>("results");

        const QByteArray cfm = confirmation(QByteArray::fromHex("12 00000000 0000 01"));
        QList<QByteArray> bytes;
        QList<int> incomplete;
        // Fed one byte at a time, the collector reports incomplete until the last byte completes
        // the packet.
        for (char c : cfm) {
            bytes << QByteArray(1, c);
            incomplete << flashloader::ConfirmCollector::Incomplete;
        }
        incomplete.last() = flashloader::ConfirmCollector::Matched;
        QTest::newRow("one byte at a time") << bytes << incomplete;
        // A sound packet whose primitive is 0x10 instead of the awaited write confirmation.
        QTest::newRow("other primitive") << QList<QByteArray>{confirmation("\x10")}
                                         << QList<int>{flashloader::ConfirmCollector::WrongPrimitive};
        // 1000 noise bytes, more than the 259-byte bound, must be dropped while the packet's first
        // four bytes are kept.
        QTest::newRow("noise, then the packet across two pieces")
            << QList<QByteArray>{QByteArray(1000, '\x55') + cfm.left(4), cfm.mid(4)}
            << QList<int>{flashloader::ConfirmCollector::Incomplete, flashloader::ConfirmCollector::Matched};
        // The stray 'F' claims 32 bytes that never come; the complete packet
        // behind it is found at once instead of waiting for them.
        QTest::newRow("stray F with a length")
            << QList<QByteArray>{QByteArray::fromHex("46 2000") + cfm}
            << QList<int>{flashloader::ConfirmCollector::Matched};
        QTest::newRow("stray F, then the packet in pieces")
            << QList<QByteArray>{QByteArray::fromHex("46 2000") + cfm.left(5), cfm.mid(5)}
            << QList<int>{flashloader::ConfirmCollector::Incomplete, flashloader::ConfirmCollector::Matched};
        // An empty piece leaves the collector waiting.
        QTest::newRow("nothing") << QList<QByteArray>{QByteArray()} << QList<int>{flashloader::ConfirmCollector::Incomplete};
    }
    void collectPieces()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QList<int>, results);
        flashloader::ConfirmCollector collector(flashloader::WriteCfm);
        auto p = std::make_unique<_cv_avd_recv_packet_t>();
        QList<int> got;
        for (const QByteArray &piece : pieces) {
            got << collector.append(piece.constData(), piece.size(), p.get());
            // The buffer must never exceed 259 bytes after any append.
            QVERIFY(collector.bufferedBytes() <= 259);
        }
        QCOMPARE(got, results);
    }

    // Noise alone never grows the buffer beyond one packet.
    void collectorStaysBounded()
    {
        flashloader::ConfirmCollector collector(flashloader::CrcCfm);
        auto p = std::make_unique<_cv_avd_recv_packet_t>();
        // Each repetition holds 'F' headers claiming 0xFFFF and 256 bytes, neither of which can
        // complete; 2000 repetitions feed 16000 bytes.
        const QByteArray noise = QByteArray::fromHex("46 FF FF 00 46 00 01 13");
        for (int i = 0; i < 2000; ++i)
            QCOMPARE(collector.append(noise.constData(), noise.size(), p.get()), flashloader::ConfirmCollector::Incomplete);
        QVERIFY(collector.bufferedBytes() <= 259);
        const QByteArray cfm = confirmation(QByteArray::fromHex("14 00000000 00000000 EFBEADDE"));
        // A CRC confirmation (0x14) is still matched after all the noise; EF BE AD DE reads back
        // as 0xDEADBEEF.
        QCOMPARE(collector.append(cfm.constData(), cfm.size(), p.get()), flashloader::ConfirmCollector::Matched);
        uint32_t crc = 0;
        QVERIFY(flashloader::confirmCrc(*p, &crc));
        QCOMPARE(crc, 0xDEADBEEFu);
    }

    void rtxNamesShareTheLayout()
    {
        // The st_rtx names are the same types, not separate copies of the layout.
        QVERIFY((std::is_same<st_rtx_send_packet, _cv_avd_send_packet_t>::value));
        QVERIFY((std::is_same<st_rtx_recv_packet, _cv_avd_recv_packet_t>::value));
        // Each size equals the sum of its fields, so the structs carry no padding: head, 16-bit
        // length, a payload of 2055 or 257 bytes, and a 16-bit CRC.
        QCOMPARE(int(sizeof(_cv_avd_send_packet_t)), 1 + 2 + 2055 + 2);
        QCOMPARE(int(sizeof(_cv_avd_recv_packet_t)), 1 + 2 + 257 + 2);
    }

    void xorOfImage()
    {
        const uint8_t d[] = {0x01, 0x02, 0x04, 0x80};
        // Starting from 0, 0x01 ^ 0x02 ^ 0x04 ^ 0x80 = 0x87.
        QCOMPARE(flashloader::crcXor(0, d, sizeof d), uint8_t(0x87));
    }
};

// Runs the tests without a QApplication.
QTEST_APPLESS_MAIN(TestFlashloaderPacket)
#include "test_flashloaderpacket.moc"
