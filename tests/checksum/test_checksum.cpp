/*
 * Checks the checksum routines: the catalogue check values over "123456789", that chained
 * crc32_update calls equal the one-shot crc32, that crc32_update_fill equals crc32_update over the
 * same repeated bytes, and xor8.
 */
#include <QtTest>

#include "transport/checksum.h"

namespace {
const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
}

class TestChecksum : public QObject
{
    Q_OBJECT
private slots:
    // The catalogue check values of each algorithm over "123456789".
    void checkValues()
    {
        QCOMPARE(checksum::crc16_xmodem(kCheck, 9), uint16_t(0x31C3));
        QCOMPARE(checksum::crc16_ccitt_false(kCheck, 9), uint16_t(0x29B1));
        QCOMPARE(checksum::crc32(kCheck, 9), 0xCBF43926u);
        QCOMPARE(checksum::crc16_xmodem(kCheck, 0), uint16_t(0));
    }

    void runningCrc32EqualsOneShot()
    {
        // crc32_update works on the running register without the final inversion, so ~c is
        // compared with the one-shot result.
        uint32_t c = checksum::kCrc32Init;
        c = checksum::crc32_update(c, kCheck, 4);
        c = checksum::crc32_update(c, kCheck + 4, 5);
        QCOMPARE(~c, checksum::crc32(kCheck, 9));
    }

    // Short fills run byte by byte, long ones by composing the byte update:
    // both must equal the CRC of the same bytes in a buffer.
    void fillEqualsBuffer_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("value");
        QTest::addColumn<uint>("crc");
        // Counts around 256 and up to 1 MiB cover both the byte-by-byte path and the composed path
        // of the fill, with an arbitrary non-initial start register.
        for (int count : {0, 1, 255, 256, 257, 2048, 4099, 1 << 20})
            for (int value : {0xFF, 0x00, 0x5A})
                QTest::addRow("%d x %02X", count, value) << count << value << uint(0x12345678u);
        QTest::addRow("init, 2048 x FF") << 2048 << 0xFF << uint(checksum::kCrc32Init);
    }
    void fillEqualsBuffer()
    {
        QFETCH(int, count);
        QFETCH(int, value);
        QFETCH(uint, crc);
        const QByteArray bytes(count, static_cast<char>(value));
        const uint32_t expected =
            checksum::crc32_update(crc, reinterpret_cast<const uint8_t *>(bytes.constData()), bytes.size());
        QCOMPARE(checksum::crc32_update_fill(crc, static_cast<uint8_t>(value), static_cast<size_t>(count)), expected);
    }

    void xorOfBytes()
    {
        const uint8_t d[] = {0x03, 0x00, 0x30, 0x00, 0x02, 0x33};
        QCOMPARE(checksum::xor8(0, d, sizeof d), uint8_t(0x03 ^ 0x30 ^ 0x02 ^ 0x33));
        // With zero bytes xor8 returns its seed unchanged.
        QCOMPARE(checksum::xor8(0x5A, d, 0), uint8_t(0x5A));
    }
};

QTEST_APPLESS_MAIN(TestChecksum)
#include "test_checksum.moc"
