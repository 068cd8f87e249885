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
        uint32_t c = checksum::kCrc32Init;
        c = checksum::crc32_update(c, kCheck, 4);
        c = checksum::crc32_update(c, kCheck + 4, 5);
        QCOMPARE(~c, checksum::crc32(kCheck, 9));
    }

    void fillEqualsBuffer()
    {
        QByteArray ff(2048, '\xFF');
        const uint32_t a = checksum::crc32_update(checksum::kCrc32Init,
                                                  reinterpret_cast<const uint8_t *>(ff.constData()), ff.size());
        QCOMPARE(checksum::crc32_update_fill(checksum::kCrc32Init, 0xFF, 2048), a);
    }

    void xorOfBytes()
    {
        const uint8_t d[] = {0x03, 0x00, 0x30, 0x00, 0x02, 0x33};
        QCOMPARE(checksum::xor8(0, d, sizeof d), uint8_t(0x03 ^ 0x30 ^ 0x02 ^ 0x33));
        QCOMPARE(checksum::xor8(0x5A, d, 0), uint8_t(0x5A));
    }
};

QTEST_APPLESS_MAIN(TestChecksum)
#include "test_checksum.moc"
