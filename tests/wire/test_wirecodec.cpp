// The test-side wire codec (tools/wirecodec) against the examples the
// protocol description gives and a few worked out by hand here. The
// simulators speak the wire through this codec, so it is checked on its own
// first, never against the program's codecs.
#include <QtTest>

#include "wire_crc.h"
#include "wire_flashloader.h"
#include "wire_hidreport.h"
#include "wire_hup.h"
#include "wire_iap.h"

using wire::Bytes;

// Lets Bytes travel through QTest data columns and QFETCH.
Q_DECLARE_METATYPE(Bytes)

namespace {
Bytes hex(const char *text)
{
    // QByteArray::fromHex skips characters that are not hex digits, so rows may group bytes with
    // spaces.
    const QByteArray b = QByteArray::fromHex(text);
    return Bytes(b.begin(), b.end());
}

QByteArray shown(const Bytes &b)
{
    // Bytes compared as spaced hex text, so a failing QCOMPARE prints both sides readably.
    return QByteArray(reinterpret_cast<const char *>(b.data()), static_cast<int>(b.size())).toHex(' ');
}

// The standard check input "123456789", without a terminating zero.
const uint8_t kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
}  // namespace

class TestWireCodec : public QObject
{
    Q_OBJECT

private slots:
    void checksums_data();
    void checksums();
    void crc32RunningRegister();
    void hupFrames_data();
    void hupFrames();
    void hupLongPayloads();
    void hupReaderResults_data();
    void hupReaderResults();
    void hupReaderRefusesLength65535();
    void hupReadFrameAt_data();
    void hupReadFrameAt();
    void flashLoaderPackets_data();
    void flashLoaderPackets();
    void flashLoaderPacketLimits();
    void flashLoaderReader();
    void bootBytes();
    void hidReports_data();
    void hidReports();
    void iapFrames_data();
    void iapFrames();
    void iapCutWriteFrame();
    void iapAnswers();
};

void TestWireCodec::checksums_data()
{
    QTest::addColumn<quint32>("got");
    QTest::addColumn<quint32>("expected");
    // Check values of "123456789" for each algorithm.
    QTest::newRow("CRC-16/XMODEM") << quint32(wire::crc16_xmodem(kCheckInput, 9)) << 0x31C3u;
    QTest::newRow("CRC-16/CCITT-FALSE") << quint32(wire::crc16_ccitt_false(kCheckInput, 9)) << 0x29B1u;
    QTest::newRow("CRC-32 common") << quint32(wire::crc32_common(kCheckInput, 9)) << 0xCBF43926u;
    // Without the final inversion the result is the complement of the common one: 0xCBF43926 XOR
    // FFFFFFFF = 0x340BC6D9.
    QTest::newRow("CRC-32 without final inversion") << quint32(wire::crc32_no_final(kCheckInput, 9))
                                                    << (0xCBF43926u ^ 0xFFFFFFFFu);
    // By hand: CRC-16/XMODEM of one byte 0x01 is the polynomial itself.
    const uint8_t one = 0x01;
    QTest::newRow("XMODEM of 01") << quint32(wire::crc16_xmodem(&one, 1)) << 0x1021u;
    // An empty input gives XMODEM's start value 0, with a null pointer allowed at length 0.
    QTest::newRow("XMODEM of nothing") << quint32(wire::crc16_xmodem(nullptr, 0)) << 0u;
    // By hand: reflected CRC-32 register after one 0x00 from 0xFFFFFFFF is
    // the table entry 0xFF (0x2D02EF8D) XOR 0x00FFFFFF.
    const uint8_t zero = 0x00;
    QTest::newRow("CRC-32 register after 00") << quint32(wire::crc32_feed(wire::kCrc32Start, &zero, 1))
                                              << (0x2D02EF8Du ^ 0x00FFFFFFu);
    // The XOR over header, command, length and payload of frame 01 with 10 20 is 55, its checksum
    // byte in hupFrames_data.
    QTest::newRow("XOR") << quint32(wire::xor_of(hex("bbdd0102001020"))) << 0x55u;
}

void TestWireCodec::checksums()
{
    QFETCH(quint32, got);
    QFETCH(quint32, expected);
    QCOMPARE(got, expected);
}

void TestWireCodec::crc32RunningRegister()
{
    // The flash loaders' CRC: the running register complemented at the end,
    // the same whether the bytes come in one piece, in two, or as a fill.
    uint32_t reg = wire::crc32_feed(wire::kCrc32Start, kCheckInput, 4);
    reg = wire::crc32_feed(reg, kCheckInput + 4, 5);
    QCOMPARE(wire::crc32_finish(reg), 0xCBF43926u);
    // crc32_feed_fill must match feeding the same 5000 bytes of 0xFF from memory.
    const Bytes ff(5000, 0xFF);
    QCOMPARE(wire::crc32_feed_fill(wire::kCrc32Start, 0xFF, ff.size()),
             wire::crc32_feed(wire::kCrc32Start, ff.data(), ff.size()));
}

void TestWireCodec::hupFrames_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("cmd");
    QTest::addColumn<Bytes>("payload");
    QTest::addColumn<Bytes>("expected");
    const int pc = int(wire::hup::Side::Program);
    const int unit = int(wire::hup::Side::Unit);
    // Layout these rows show: BB DD from the program or AA DD from the unit, command, 16-bit
    // length low byte first, payload, then the XOR of all before it; identify is 66 ^ B1 = D7.
    QTest::newRow("identify") << pc << 0xB1 << Bytes() << hex("bbddb10000d7");
    QTest::newRow("01 with 10 20") << pc << 0x01 << hex("1020") << hex("bbdd0102001020" "55");
    // Unit side: AA ^ DD = 77, ^01 = 76, ^02 = 74, ^10 = 64, ^20 = 44.
    QTest::newRow("unit answer 01") << unit << 0x01 << hex("1020") << hex("aadd0102001020" "44");
    // By hand: BB^DD = 66, ^A1 = C7, ^01 = C6, ^00, ^34 = F2.
    QTest::newRow("MCU start") << pc << 0xA1 << hex("34") << hex("bbdda1010034f2");
    // One payload bit away from MCU start, and the checksum follows: F2 ^ 34 ^ 36 = F0.
    QTest::newRow("AVD boot") << pc << 0xA1 << hex("36") << hex("bbdda1010036f0");
    // 66 ^ A4 = C2, ^02 = C0, ^34 = F4, ^00 = F4.
    QTest::newRow("RTX finish") << pc << 0xA4 << hex("3400") << hex("bbdda402003400f4");
}

void TestWireCodec::hupFrames()
{
    QFETCH(int, side);
    QFETCH(int, cmd);
    QFETCH(Bytes, payload);
    QFETCH(Bytes, expected);
    const Bytes got = wire::hup::frame(wire::hup::Side(side), uint8_t(cmd), payload);
    QCOMPARE(shown(got), shown(expected));
}

void TestWireCodec::hupLongPayloads()
{
    // Lengths needing both length bytes, up to 65534, are framed with six bytes of overhead and
    // read back whole as exactly one frame by a reader fed byte by byte.
    for (size_t n : {size_t(256), size_t(1026), size_t(65534)}) {
        Bytes payload(n);
        for (size_t i = 0; i < n; ++i)
            payload[i] = uint8_t(i * 7);
        const Bytes f = wire::hup::frame(wire::hup::Side::Program, 0xA3, payload);
        QCOMPARE(f.size(), n + 6);
        // Length low byte first: for 1026 (0x0402) f[3] is 02 and f[4] is 04.
        QCOMPARE(int(f[3]), int(n & 0xFF));
        QCOMPARE(int(f[4]), int(n >> 8));
        wire::hup::Reader reader(wire::hup::Side::Program);
        int frames = 0;
        for (uint8_t b : f)
            frames += reader.feed(b) == wire::hup::Reader::FrameOk ? 1 : 0;
        QCOMPARE(frames, 1);
        QVERIFY(reader.frame().payload == payload);
    }
    // A 65535-byte payload gives an empty frame instead.
    QVERIFY(wire::hup::frame(wire::hup::Side::Program, 0xA3, Bytes(65535)).empty());
}

void TestWireCodec::hupReaderResults_data()
{
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<QString>("results");   // C consumed, F frame, X bad checksum
    QTest::newRow("answer byte by byte") << hex("aadd0102001020" "44") << "CCCCCCCF";
    // After a bad checksum the reader hunts a header again, so the next frame, 01 with no payload
    // (AA ^ DD ^ 01 = 76), is read whole.
    QTest::newRow("bad checksum, then a new frame") << hex("aadd0102001020" "45" "aadd010000" "76") << "CCCCCCCX" "CCCCCF";
    // A doubled first header byte still yields the frame, after seven bytes in all.
    QTest::newRow("AA AA DD") << hex("aaaadd010000" "76") << "CCCCCCF";
    QTest::newRow("length 0") << hex("aadd010000" "76") << "CCCCCF";
    // A unit-side reader consumes a program frame without reporting it.
    QTest::newRow("the program's header is no unit frame") << hex("bbdd0102001020" "55") << "CCCCCCCC";
}

void TestWireCodec::hupReaderResults()
{
    QFETCH(Bytes, bytes);
    QFETCH(QString, results);
    wire::hup::Reader reader(wire::hup::Side::Unit);
    QString got;
    for (uint8_t b : bytes) {
        switch (reader.feed(b)) {
        case wire::hup::Reader::Consumed: got += 'C'; break;
        case wire::hup::Reader::FrameOk: got += 'F'; break;
        case wire::hup::Reader::BadChecksum: got += 'X'; break;
        // BadLength gets a letter too, though no row here expects L.
        case wire::hup::Reader::BadLength: got += 'L'; break;
        }
    }
    QCOMPARE(got, results);
    // Each row ending in a frame ends with one of command 01.
    if (results.endsWith('F')) {
        QCOMPARE(int(reader.frame().cmd), 0x01);
    }
}

void TestWireCodec::hupReaderRefusesLength65535()
{
    wire::hup::Reader reader(wire::hup::Side::Program);
    // The length FFFF is refused as its second byte arrives (the 3 after four 0s); the identify
    // frame that follows is then found.
    const Bytes bytes = hex("bbdd01ffff" "bbddb10000d7");
    QString got;
    for (uint8_t b : bytes)
        got += QString::number(int(reader.feed(b)));
    QCOMPARE(got, QString("0000" "3" "000001"));
    QCOMPARE(int(reader.frame().cmd), 0xB1);
}

void TestWireCodec::hupReadFrameAt_data()
{
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<bool>("ok");
    // A trailing byte after a whole frame is ignored: size counts only the frame's six bytes.
    QTest::newRow("whole") << hex("bbddb10000d7ff") << true;
    QTest::newRow("checksum off") << hex("bbddb10000d6") << false;
    // A unit header is refused when reading the program side.
    QTest::newRow("unit header") << hex("aaddb10000e6") << false;
    // The length promises two payload bytes, which are present, but the checksum byte is missing.
    QTest::newRow("cut short") << hex("bbdd0102001020") << false;
}

void TestWireCodec::hupReadFrameAt()
{
    QFETCH(Bytes, bytes);
    QFETCH(bool, ok);
    wire::hup::Frame f;
    size_t size = 0;
    std::string error;
    QCOMPARE(wire::hup::read_frame_at(bytes.data(), bytes.size(), wire::hup::Side::Program, &f, &size, &error), ok);
    if (ok)
        QCOMPARE(size, size_t(6));
}

void TestWireCodec::flashLoaderPackets_data()
{
    QTest::addColumn<Bytes>("payload");
    QTest::addColumn<Bytes>("expected");
    // A packet is 46, a 16-bit length low byte first, the payload and two CRC bytes: read SW
    // version is the single byte 0D.
    QTest::newRow("read SW version") << wire::flashloader::packet(wire::flashloader::read_sw_version_request()) << hex("46 01 00 0d add1");
    const Bytes config = wire::flashloader::write_config_request();
    QTest::newRow("write config length") << Bytes{uint8_t(config.size())} << Bytes{14};
    QTest::newRow("proprietary data") << wire::flashloader::read_proprietary_data_request() << hex("1f00");
    // The primitive, then the address low byte first (0x001F0000 as 00 00 1F 00), then the count:
    // 16 bits for erase, 32 bits for CRC.
    QTest::newRow("erase") << wire::flashloader::erase_request(0x001F0000, 0x0030) << hex("15 00001f00 3000");
    QTest::newRow("crc") << wire::flashloader::crc_request(0x00206000, 0x1234) << hex("13 00602000 34120000");
    // Byte 5 of a write request holds 50 for 100 data bytes, half the byte count.
    QTest::newRow("write of 100 bytes") << Bytes{uint8_t(wire::flashloader::write_request(0, Bytes(100, 1))[5])} << Bytes{50};
}

void TestWireCodec::flashLoaderPackets()
{
    QFETCH(Bytes, payload);
    QFETCH(Bytes, expected);
    QCOMPARE(shown(payload), shown(expected));
}

void TestWireCodec::flashLoaderPacketLimits()
{
    // The largest payload is 2055 bytes, making a 2060-byte packet; one byte more, or none, gives
    // an empty result.
    QCOMPARE(wire::flashloader::packet(Bytes(2055, 0x11)).size(), size_t(2060));
    QVERIFY(wire::flashloader::packet(Bytes(2056, 0x11)).empty());
    QVERIFY(wire::flashloader::packet(Bytes()).empty());
    // A write of 2048 data bytes is a 2055-byte request, so the largest write fits exactly: seven
    // bytes before the data.
    QCOMPARE(wire::flashloader::write_request(0x1000, Bytes(2048, 0)).size(), size_t(2055));
}

void TestWireCodec::flashLoaderReader()
{
    using R = wire::flashloader::PacketReader;
    R reader(wire::flashloader::kMaxConfirmPayload);
    // A confirmation whose length field is 256 is skipped; the sound packet
    // behind it is found.
    const Bytes skipped = hex("46 0001");
    const Bytes sound = wire::flashloader::packet(Bytes{0x0E, 0x01, 0x00});
    reader.add(skipped.data(), skipped.size());
    reader.add(sound.data(), 2);
    // The three skipped bytes give one BadLength and two Stray results; with only two bytes of the
    // sound packet in, the reader then needs more.
    QCOMPARE(reader.next(), R::BadLength);
    QCOMPARE(reader.next(), R::Stray);
    QCOMPARE(reader.next(), R::Stray);
    QCOMPARE(reader.next(), R::NeedMore);
    reader.add(sound.data() + 2, sound.size() - 2);
    QCOMPARE(reader.next(), R::PacketOk);
    QCOMPARE(shown(reader.payload()), QByteArray("0e 01 00"));
    Bytes broken = sound;
    // Flipping a bit of the last CRC byte makes the next packet fail its CRC instead of passing.
    broken.back() ^= 0x01;
    reader.add(broken.data(), broken.size());
    QCOMPARE(reader.next(), R::BadCrc);
}

void TestWireCodec::bootBytes()
{
    // The preloader size is 16 bits low byte first: 70000 is 0x11170, and only 0x1170 is sent, as
    // 70 11.
    QCOMPARE(shown(wire::flashloader::preloader_size_command(70000)), QByteArray("01 70 11"));
    // The flash-loader size goes high byte first.
    QCOMPARE(shown(wire::flashloader::flashloader_size_bytes(0x1234)), QByteArray("12 34"));
    QCOMPARE(int(wire::flashloader::rate_code(115200)), 0x08);
    QCOMPARE(int(wire::flashloader::rate_code(230400)), 0x09);
    // A speed without a code gives 0, and a code without a speed gives 0 back.
    QCOMPARE(int(wire::flashloader::rate_code(38400)), 0);
    QCOMPARE(wire::flashloader::rate_of_code(0x06), 19200);
    QCOMPARE(wire::flashloader::rate_of_code(0x0D), 0);
}

void TestWireCodec::hidReports_data()
{
    QTest::addColumn<Bytes>("report");
    QTest::addColumn<Bytes>("expected");
    using namespace wire::hidreport;
    // An output report is report id 01 followed by the program HUP frame unchanged.
    QTest::newRow("identify") << output_report(kIdentify) << hex("01bbddb10000d7");
    QTest::newRow("enter boot loader") << output_report(kEnterBoot) << hex("01bbdd0900006f");
    QTest::newRow("role 0") << output_report(kSetRole, Bytes{0}) << hex("01bbdd5501000032");
    QTest::newRow("role 1") << output_report(kSetRole, Bytes{1}) << hex("01bbdd5501000133");
}

void TestWireCodec::hidReports()
{
    QFETCH(Bytes, report);
    QFETCH(Bytes, expected);
    QCOMPARE(shown(report), shown(expected));
    wire::hup::Frame f;
    QVERIFY(wire::hidreport::read_output_report(report.data(), report.size(), &f));
    Bytes trailing = report;
    // One byte more than the frame makes the report unreadable.
    trailing.push_back(0);
    QVERIFY(!wire::hidreport::read_output_report(trailing.data(), trailing.size(), &f));
    // Here 1 id byte, 5 header bytes, 57 payload bytes and 1 checksum make exactly 64; the report
    // starts 02 and the unit header.
    const Bytes in = wire::hidreport::input_report(0xB1, Bytes(57, 0x20));
    QCOMPARE(in.size(), size_t(64));
    QCOMPARE(shown(Bytes(in.begin(), in.begin() + 4)), QByteArray("02 aa dd b1"));
}

void TestWireCodec::iapFrames_data()
{
    QTest::addColumn<Bytes>("frame");
    QTest::addColumn<Bytes>("expected");
    // Unlock and reboot are six-byte frames whose second byte is 06; erase is 10 bytes and check
    // 14.
    QTest::newRow("unlock") << wire::iap::unlock() << hex("a506008299d1");
    QTest::newRow("reboot") << wire::iap::reboot() << hex("a5060086 1d91");
    QTest::newRow("erase length") << Bytes{uint8_t(wire::iap::erase(0x9000).size())} << Bytes{10};
    QTest::newRow("check length") << Bytes{uint8_t(wire::iap::check(0x8000, 0x300).size())} << Bytes{14};
    // A write frame is 13 bytes longer than its data: 44 give 57, and 53 give 66 below.
    QTest::newRow("write of 44 bytes") << Bytes{uint8_t(wire::iap::write(0x80D4, Bytes(44, 0)).size())} << Bytes{57};
}

void TestWireCodec::iapFrames()
{
    QFETCH(Bytes, frame);
    QFETCH(Bytes, expected);
    QCOMPARE(shown(frame), shown(expected));
}

void TestWireCodec::iapCutWriteFrame()
{
    // A write frame of 53 data bytes is 66 bytes long; its report carries
    // the first 63: every data byte, neither the spare byte nor the CRC.
    Bytes data(53);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(0x40 + i);
    const Bytes f = wire::iap::write(0x8035, data);
    QCOMPARE(f.size(), size_t(66));
    const Bytes report = wire::iap::report(wire::iap::kOutputReportId, f);
    QCOMPARE(report.size(), size_t(64));
    wire::iap::Seen seen;
    std::string error;
    QVERIFY(wire::iap::read(report.data() + 1, report.size() - 1, &seen, &error));
    // length is the frame's own count and arrived what the 63 report bytes held; here arrived
    // falls short, so whole and crc_ok stay false.
    QCOMPARE(seen.length, size_t(66));
    QCOMPARE(seen.arrived, size_t(63));
    QVERIFY(!seen.whole);
    QVERIFY(!seen.crc_ok);
    QCOMPARE(seen.address, 0x8035u);
    QCOMPARE(seen.data_length, size_t(53));
    QVERIFY(seen.data == data);
    // A whole frame is checked; one flipped bit fails it.
    const Bytes whole = wire::iap::report(wire::iap::kOutputReportId, wire::iap::write(0x80D4, Bytes(44, 7)));
    // A 57-byte frame fits in the 63 bytes, so it arrives whole and its CRC is checked.
    QVERIFY(wire::iap::read(whole.data() + 1, 63, &seen, &error));
    QVERIFY(seen.whole && seen.crc_ok);
    Bytes flipped = whole;
    // One flipped bit inside the frame leaves it whole but fails its CRC.
    flipped[20] ^= 0x01;
    QVERIFY(wire::iap::read(flipped.data() + 1, 63, &seen, &error));
    QVERIFY(seen.whole && !seen.crc_ok);
}

void TestWireCodec::iapAnswers()
{
    // An erase answer with status 0 is eight bytes, with 80 and 83 at bytes 3 and 4.
    const Bytes a = wire::iap::answer(wire::iap::kErase, 0);
    QCOMPARE(a.size(), size_t(8));
    QCOMPARE(int(a[3]), 0x80);
    QCOMPARE(int(a[4]), 0x83);
    const Bytes c = wire::iap::check_answer(0, 0x12345678);
    QCOMPARE(c.size(), size_t(12));
    // The check answer carries its 32-bit value low byte first at bytes 6 to 9, and its own CRC
    // reads back as good.
    QCOMPARE(shown(Bytes(c.begin() + 6, c.begin() + 10)), QByteArray("78 56 34 12"));
    wire::iap::Seen seen;
    std::string error;
    QVERIFY(wire::iap::read(c.data(), c.size(), &seen, &error));
    QVERIFY(seen.crc_ok);
}

QTEST_APPLESS_MAIN(TestWireCodec)
#include "test_wirecodec.moc"
