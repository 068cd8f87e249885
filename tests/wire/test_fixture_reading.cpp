// The recorded wire transcripts read with the test-side codec alone: every
// frame's header, length and checksum, and the order of the commands, held
// to the protocol's tables. The replay tests pin today's bytes; this test
// says whether those bytes are what the units expect, so a fixture recorded
// from a wrong program fails here. Each fixture is also read once with one
// fault planted (a checksum, a CRC-32's final step, an IAP offset), which
// must be found.
#include <QDir>
#include <QtTest>

#include "hidrules.h"
#include "serialrules.h"
#include "serialwalk.h"
#include "wire_crc.h"
#include "wire_flashloader.h"
#include "wire_iap.h"
#include "support/wiretranscript.h"

namespace {
const QString kSerialFixtures = QStringLiteral(BREVANT_TEST_SOURCE_DIR "/../upgrade/fixtures");
const QString kHidFixtures = QStringLiteral(BREVANT_TEST_SOURCE_DIR "/../hid/fixtures");

enum Plant {
    PlantNothing,
    PlantHupChecksum,    // the first program frame's checksum
    PlantCrcFinalStep,   // the CRC confirmations without the final inversion
    PlantIapOffset,      // a write frame addressed one byte off
};

wiretranscript::Transcript load(const QString &path)
{
    QFile f(path);
    wiretranscript::Transcript t;
    QString error;
    if (!f.open(QIODevice::ReadOnly) || !wiretranscript::parse(f.readAll(), &t, &error))
        qWarning("%s: %s", qPrintable(path), qPrintable(error));
    return t;
}

serialwalk::Line line_of(const wiretranscript::Stream &s)
{
    serialwalk::Line line;
    for (const wiretranscript::Block &b : s.blocks) {
        const int baud = b.label.section(' ', 0, 0).toInt();
        line.bytes.insert(line.bytes.end(), b.bytes.begin(), b.bytes.end());
        line.bauds.insert(line.bauds.end(), size_t(b.bytes.size()), baud);
    }
    return line;
}

// Replaces every CRC confirmation's CRC-32 by its complement (what a chip
// answers whose CRC lacks the final inversion), keeping each packet sound.
void drop_final_inversion(serialwalk::Line *from_unit, const QList<serialwalk::Event> &answered)
{
    namespace fl = wire::flashloader;
    for (const serialwalk::Event &e : answered) {
        if (e.kind != serialwalk::Event::Packet || e.cmd != fl::kCrc + 1)
            continue;
        uint8_t *payload = from_unit->bytes.data() + e.offset + 3;
        for (size_t i = 0; i < 4; ++i)
            payload[fl::kCrcValueAt + i] ^= 0xFF;
        const uint16_t crc = wire::crc16_xmodem(payload, e.bytes.size());
        payload[e.bytes.size()] = uint8_t(crc & 0xFF);
        payload[e.bytes.size() + 1] = uint8_t(crc >> 8);
    }
}

QStringList read_serial(const wiretranscript::Transcript &t, Plant plant)
{
    if (t.size() != 2)
        return {"not two streams"};
    serialwalk::Line to_unit = line_of(t[0]);
    serialwalk::Line from_unit = line_of(t[1]);
    if (plant == PlantHupChecksum)
        to_unit.bytes[5] ^= 0x01;
    QList<serialwalk::Event> sent;
    QList<serialwalk::Event> answered;
    QString error;
    if (!serialwalk::walk_to_unit(to_unit, &sent, &error))
        return {"to the unit: " + error};
    if (!serialwalk::walk_from_unit(from_unit, sent, &answered, &error))
        return {"from the unit: " + error};
    if (plant == PlantCrcFinalStep) {
        drop_final_inversion(&from_unit, answered);
        answered.clear();
        if (!serialwalk::walk_from_unit(from_unit, sent, &answered, &error))
            return {"from the unit: " + error};
    }
    return serialrules::check(sent, answered);
}

// Moves the first whole write frame (a page's last piece) one byte up and
// seals it again, as a program with a wrong address offset would send it.
void shift_a_write(QList<QByteArray> *written)
{
    for (QByteArray &r : *written) {
        wire::Bytes b(r.begin(), r.end());
        wire::iap::Seen seen;
        std::string error;
        if (b.size() != wire::iap::kReportBytes || !wire::iap::read(b.data() + 1, b.size() - 1, &seen, &error)
            || seen.cmd != wire::iap::kWrite || !seen.whole)
            continue;
        const wire::Bytes moved = wire::iap::report(wire::iap::kOutputReportId,
                                                    wire::iap::write(seen.address + 1, seen.data));
        r = QByteArray(reinterpret_cast<const char *>(moved.data()), int(moved.size()));
        return;
    }
}

QStringList read_hid(const wiretranscript::Transcript &t, Plant plant)
{
    if (t.size() != 2)
        return {"not two streams"};
    QList<QByteArray> written;
    QList<QByteArray> read;
    for (const wiretranscript::Block &b : t[0].blocks)
        written.append(b.bytes);
    for (const wiretranscript::Block &b : t[1].blocks)
        read.append(b.bytes);
    if (plant == PlantIapOffset)
        shift_a_write(&written);
    if (plant == PlantHupChecksum)
        written[0][6] = char(written[0][6] ^ 0x01);
    return hidrules::check(written, read);
}
}  // namespace

class TestFixtureReading : public QObject
{
    Q_OBJECT

private slots:
    void fixtures_data();
    void fixtures();
};

void TestFixtureReading::fixtures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("hid");
    QTest::addColumn<int>("plant");
    const struct {
        const char *name;
        Plant plant;
    } plants[] = {{"as recorded", PlantNothing},
                  {"HUP checksum off", PlantHupChecksum},
                  {"CRC-32 without its final step", PlantCrcFinalStep},
                  {"IAP write one byte off", PlantIapOffset}};
    int files = 0;
    for (const QString &dir : {kSerialFixtures, kHidFixtures}) {
        const bool hid = dir == kHidFixtures;
        for (const QString &name : QDir(dir).entryList({"*.wire"}, QDir::Files, QDir::Name)) {
            ++files;
            for (const auto &p : plants) {
                if ((p.plant == PlantIapOffset && !hid) || (p.plant == PlantCrcFinalStep && hid))
                    continue;
                if (p.plant == PlantCrcFinalStep && name.startsWith("mcu_dsp_country"))
                    continue;   // no flash loader in that run
                QTest::newRow(qPrintable(name + ", " + p.name)) << dir + '/' + name << hid << int(p.plant);
            }
        }
    }
    QVERIFY2(files >= 4, "fixtures not found");
}

void TestFixtureReading::fixtures()
{
    QFETCH(QString, path);
    QFETCH(bool, hid);
    QFETCH(int, plant);
    const wiretranscript::Transcript t = load(path);
    QVERIFY2(!t.isEmpty(), qPrintable(path));
    const QStringList problems = hid ? read_hid(t, Plant(plant)) : read_serial(t, Plant(plant));
    if (plant == PlantNothing)
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    else
        QVERIFY2(!problems.isEmpty(), "the planted fault went unnoticed");
    if (!problems.isEmpty())
        qInfo("found: %s", qPrintable(problems.first()));
}

QTEST_APPLESS_MAIN(TestFixtureReading)
#include "test_fixture_reading.moc"
