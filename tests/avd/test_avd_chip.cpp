// The simulated flash chip on its own: boot ROM, preloader, rate change,
// flash loader and the flash model, driven byte by byte.
#include <QtTest>

#include "flash_chip.h"
#include "transport/checksum.h"
#include "upgrade/flashloaderpacket.h"

using unitsim::FlashChip;

namespace {
// Rate the boot ROM announces and listens at until it receives the three 0x08 bytes; from then on
// it listens at kFast, as bootRomToFlashLoader checks through listen_baud.
constexpr int kBoot = 19200;
constexpr int kFast = 115200;

// Lets a brace list of bytes be compared by QCOMPARE against the std::vector<uint8_t> results of
// the chip.
std::vector<uint8_t> v(std::initializer_list<uint8_t> b)
{
    return std::vector<uint8_t>(b);
}

// Drains every pending output chunk and joins their bytes, dropping each chunk's hold flag and
// rate; an empty result means the chip sent nothing since the last drain.
std::vector<uint8_t> replies(FlashChip &chip)
{
    std::vector<uint8_t> out;
    for (const auto &o : chip.take_output())
        out.insert(out.end(), o.bytes.begin(), o.bytes.end());
    return out;
}

// Serialises the request with flashloader::pack and copies the wire bytes into a vector so they
// can be fed to receive.
std::vector<uint8_t> packet(_cv_avd_send_packet_t &p)
{
    const QByteArray wire = flashloader::pack(&p);
    return std::vector<uint8_t>(wire.begin(), wire.end());
}

// The chip up to a running flash loader at 115200.
void bootToFlashLoader(FlashChip &chip)
{
    chip.power_on();
    // Discards the power-on announce so that only replies to the steps below are left, and those
    // are dropped at the end as well.
    chip.take_output();
    const std::vector<uint8_t> pre{1, 2, 3, 4};
    // Download command with a two-byte size sent low byte first: 4, 0 is a preloader of 4 bytes.
    chip.receive({0x01, 4, 0}, kBoot);
    chip.receive(pre, kBoot);
    // End of download and the next command arrive in one call; the chip parses byte by byte, so
    // the split does not matter.
    chip.receive({0x06, 0x01}, kBoot);
    chip.receive({0x08, 0x08, 0x08}, kBoot);
    // After the rate change the chip answers only bytes received at kFast.
    chip.receive({0x03}, kFast);
    // The flash loader's size is big-endian here: 0x00 0x02 is 2 bytes, followed by 0xAA and 0x55.
    chip.receive({0x00, 0x02, 0xAA, 0x55}, kFast);
    chip.take_output();
}
}  // namespace

class TestAvdChip : public QObject
{
    Q_OBJECT
private slots:
    void bootRomToFlashLoader();
    void checkAtTheOldRateGetsNoAnswer();
    void eraseWriteAndCrc();
    void faults_data();
    void faults();
};

void TestAvdChip::bootRomToFlashLoader()
{
    FlashChip chip;
    chip.power_on();
    auto out = chip.take_output();
    QCOMPARE(out.size(), size_t(1));
    QVERIFY(out[0].hold);                       // the announce waits for a listener at the boot rate
    QCOMPARE(out[0].baud, kBoot);
    QCOMPARE(out[0].bytes, v({0x02}));

    // The download command and the low size byte come first, and no acknowledgement arrives until
    // the high byte completes the size: 0x03 then 0x00 is 3.
    chip.receive({0x01, 0x03}, kBoot);          // size arrives in pieces
    QVERIFY(replies(chip).empty());
    chip.receive({0x00}, kBoot);
    QCOMPARE(replies(chip), v({0x06}));
    chip.receive({0x10, 0x20, 0x04}, kBoot);
    QCOMPARE(replies(chip), v({0x34}));         // XOR of the image
    chip.receive({0x06}, kBoot);                // end of download: no answer
    QVERIFY(replies(chip).empty());
    chip.receive({0x01}, kBoot);
    QCOMPARE(replies(chip), v({0x02}));
    chip.receive({0x08, 0x08, 0x08}, kBoot);
    QCOMPARE(chip.listen_baud(), kFast);
    chip.receive({0x03}, kFast);
    QCOMPARE(replies(chip), v({0x04}));
    // Reply 0x07 is the XOR of the loader bytes: 0x01 ^ 0x02 ^ 0x04.
    chip.receive({0x00, 0x03, 0x01, 0x02, 0x04}, kFast);   // big-endian size 3
    QCOMPARE(replies(chip), v({0x07}));
    QCOMPARE(chip.stage(), FlashChip::Stage::FlashLoader);
    QCOMPARE(chip.preloader(), v({0x10, 0x20, 0x04}));
    QCOMPARE(chip.flash_loader(), v({0x01, 0x02, 0x04}));

    _cv_avd_send_packet_t req{};
    flashloader::fillReadSwVersion(&req);
    const std::vector<uint8_t> wire = packet(req);
    // The exact wire bytes are pinned so that any change in fillReadSwVersion or pack fails here
    // rather than inside the chip.
    QCOMPARE(wire, v({0x46, 0x01, 0x00, 0x0D, 0xAD, 0xD1}));
    chip.receive(wire, kFast);
    const std::vector<uint8_t> cfm = replies(chip);
    _cv_avd_recv_packet_t p{};
    QVERIFY(flashloader::unpack(reinterpret_cast<const char *>(cfm.data()), cfm.size(), &p));
    QCOMPARE(int(p.payload[0]), 0x0E);
    QVERIFY(chip.errors().empty());
}

void TestAvdChip::checkAtTheOldRateGetsNoAnswer()
{
    FlashChip chip;
    chip.power_on();
    // A complete one-byte preloader download (size 1, byte 0x55, end) followed by the next
    // command, all in one call.
    chip.receive({0x01, 0x01, 0x00, 0x55, 0x06, 0x01}, kBoot);
    chip.take_output();
    chip.receive({0x08, 0x08, 0x08}, kBoot);
    chip.receive({0x03}, kBoot);                // the program did not switch
    QVERIFY(replies(chip).empty());
    chip.receive({0x03}, kFast);
    QCOMPARE(replies(chip), v({0x04}));
}

void TestAvdChip::eraseWriteAndCrc()
{
    FlashChip chip;
    bootToFlashLoader(chip);
    QByteArray data(100, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    _cv_avd_send_packet_t req{};
    req.head = 0x46;
    // Seven header bytes precede the data: the primitive, a 32-bit address and a 16-bit field, so
    // len is 7 + 100 = 107.
    req.len = static_cast<uint16_t>(7 + data.size());
    req.payload[0] = 0x11;
    flashloader::putU32(req.payload + 1, 0x1000);
    flashloader::putU16(req.payload + 5, 50);
    memcpy(req.payload + 7, data.constData(), data.size());
    chip.receive(packet(req), kFast);
    std::vector<uint8_t> cfm = replies(chip);
    _cv_avd_recv_packet_t p{};
    QVERIFY(flashloader::unpack(reinterpret_cast<const char *>(cfm.data()), cfm.size(), &p));
    QVERIFY(flashloader::confirmStatusOk(p, flashloader::kWriteCfmStatusIndex));
    const std::vector<uint8_t> flash = chip.read_flash(0x1000, 100);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(flash.data()), 100), data);
    // The byte just below the written range still reads 0xFF, so the write did not start early and
    // unwritten flash reads as erased.
    QCOMPARE(int(chip.read_flash(0x0FFF, 1)[0]), 0xFF);

    // fillCrc reuses req and overwrites its header and payload, which is why the write request is
    // rebuilt field by field below.
    flashloader::fillCrc(&req, 0x1000, 100);
    chip.receive(packet(req), kFast);
    cfm = replies(chip);
    QVERIFY(flashloader::unpack(reinterpret_cast<const char *>(cfm.data()), cfm.size(), &p));
    uint32_t crc = 0;
    QVERIFY(flashloader::confirmCrc(p, &crc));
    QCOMPARE(crc, checksum::crc32(reinterpret_cast<const uint8_t *>(data.constData()), 100));

    // Writing again without an erase shows up as an error; erasing clears it.
    flashloader::putU32(req.payload + 1, 0x1000);
    req.head = 0x46;
    req.len = static_cast<uint16_t>(7 + data.size());
    req.payload[0] = 0x11;
    flashloader::putU16(req.payload + 5, 50);
    memcpy(req.payload + 7, data.constData(), data.size());
    chip.receive(packet(req), kFast);
    // A second write to programmed cells is recorded in errors() rather than refused on the wire.
    QCOMPARE(chip.errors().size(), size_t(1));
    flashloader::fillErase(&req, 0x1000, 0x30);
    chip.receive(packet(req), kFast);
    cfm = replies(chip);
    // The write above is still confirmed, so its 13-byte confirmation comes first in the drained
    // output and must be cut before the erase confirmation can be unpacked.
    cfm.erase(cfm.begin(), cfm.begin() + 13);   // the write confirmation before it
    QVERIFY(flashloader::unpack(reinterpret_cast<const char *>(cfm.data()), cfm.size(), &p));
    QCOMPARE(int(p.payload[0]), 0x16);
    QVERIFY(flashloader::confirmStatusOk(p, flashloader::kEraseCfmStatusIndex));
    // After the erase of 0x30 bytes from 0x1000 the cell reads 0xFF again.
    QCOMPARE(int(chip.read_flash(0x1000, 1)[0]), 0xFF);
}

void TestAvdChip::faults_data()
{
    // Each row switches on exactly one fault by its index; faults() maps the index to the config
    // fields.
    QTest::addColumn<int>("fault");
    QTest::newRow("refused erase") << 0;
    QTest::newRow("silent erase") << 1;
    QTest::newRow("wrong primitive") << 2;
    QTest::newRow("crc differs") << 3;
}

void TestAvdChip::faults()
{
    QFETCH(int, fault);
    unitsim::FlashChipConfig cfg;
    // A field takes its off value (-1 or false) unless its row selects it.
    cfg.faults.refuse_erase = fault == 0 ? 0 : -1;
    cfg.faults.silent_primitive = fault == 1 ? 0x15 : -1;
    cfg.faults.wrong_primitive = fault == 2 ? 0x15 : -1;
    cfg.faults.crc_differs = fault == 3;
    FlashChip chip(cfg);
    bootToFlashLoader(chip);
    _cv_avd_send_packet_t req{};
    flashloader::fillErase(&req, 0, 0x10);
    chip.receive(packet(req), kFast);
    std::vector<uint8_t> cfm = replies(chip);
    _cv_avd_recv_packet_t p{};
    // With the silent fault the erase gets no reply at all, so there is nothing to unpack and the
    // row ends here.
    if (fault == 1) {
        QVERIFY(cfm.empty());
        return;
    }
    QVERIFY(flashloader::unpack(reinterpret_cast<const char *>(cfm.data()), cfm.size(), &p));
    // The wrong-primitive fault changes only the confirmation's first payload byte; the other rows
    // confirm the erase as eraseWriteAndCrc does.
    QCOMPARE(int(p.payload[0]), fault == 2 ? 0x18 : 0x16);
    // Only the refused-erase row reports a failed status.
    QCOMPARE(flashloader::confirmStatusOk(p, flashloader::kEraseCfmStatusIndex), fault != 0);
    flashloader::fillCrc(&req, 0, 16);
    chip.receive(packet(req), kFast);
    cfm = replies(chip);
    QVERIFY(flashloader::unpack(reinterpret_cast<const char *>(cfm.data()), cfm.size(), &p));
    uint32_t crc = 0;
    QVERIFY(flashloader::confirmCrc(p, &crc));
    // The CRC the loader reports matches the chip's own CRC of the flash except in the crc-differs
    // row.
    QCOMPARE(crc == chip.flash_crc(0, 16), fault != 3);
}

QTEST_GUILESS_MAIN(TestAvdChip)
#include "test_avd_chip.moc"
