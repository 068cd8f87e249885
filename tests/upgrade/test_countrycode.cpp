/*
 * Checks how the upgrade engine reads and sets a unit's country code. It covers parsing the
 * configured hex text, decoding the unit's answer payload, reading the code from a simulated unit
 * both by a direct call and through a callback, and, during a full Start run, writing the
 * configured code only when it differs from the unit's. Each run test starts a SimUnit, builds an
 * UpgradeDev on its path, and then inspects the read and write counts of the simulated
 * country-code handler. Settings come from an ini written through configure, and cleanup drops the
 * SettingManage instance after every test.
 */
#include <QtTest>
#include <atomic>

#include "app/settingmanage.h"
#include "country_code_protocol.h"
#include "support/enginefixture.h"
#include "upgrade/upgradedev.h"

using namespace enginetest;

namespace {
constexpr int kRunGuardMs = 120000;   // hang guard only

// Drops any existing SettingManage instance before writing the encoded ini, so no instance from an
// earlier test is still held. A failing QVERIFY here returns from this helper only, marking the
// test failed while the caller carries on.
void configure(const QString &ini)
{
    SettingManage::destroy_instance();
    QVERIFY(SettingManage::write_encoded_settings(ini));
}

_st_dev_ver_info mcuOnly()
{
    _st_dev_ver_info info;
    info.McuVer = "v1.0.0.0";
    info.AvdVer = "v1.0.0";
    info.HdVer = "H001";
    info.StdMcuVer = "v2.0.0.0";
    info.StdAvdVer = "v1.0.0";
    return info;
}
}  // namespace

class TestCountryCode : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        LogCapture::install();
        qRegisterMetaType<uint32_t>("uint32_t");
    }
    void init() { LogCapture::clear(); }
    void cleanup() { SettingManage::destroy_instance(); }

    void configuredText_data();
    void configuredText();
    void answerPayload_data();
    void answerPayload();
    void readsTheUnitsCode_data();
    void readsTheUnitsCode();
    void readsAsynchronously();
    void runWritesOnlyADifferentCode_data();
    void runWritesOnlyADifferentCode();
};

void TestCountryCode::configuredText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<uint>("code");
    // Text with or without a 0x prefix, in either case, parses as hex; text that is not hex, and
    // empty text, give 0.
    QTest::newRow("bare hex") << "1A" << 0x1Au;
    QTest::newRow("0x prefix") << "0x1A" << 0x1Au;
    QTest::newRow("lower case") << "0x1a" << 0x1Au;
    QTest::newRow("not hex") << "zz" << 0u;
    QTest::newRow("empty") << "" << 0u;
}

void TestCountryCode::configuredText()
{
    QFETCH(QString, text);
    QFETCH(uint, code);
    QCOMPARE(UpgradeDev::ParseCountryCodeText(text), code);
}

void TestCountryCode::answerPayload_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<uint>("code");
    // The payload is read little-endian: 34 12 gives 0x1234 and an empty payload gives 0. Of 01 02
    // 03 04 05 only the first four bytes count, giving 0x04030201.
    QTest::newRow("one byte") << QByteArray::fromHex("1a") << 0x1Au;
    QTest::newRow("empty") << QByteArray() << 0u;
    QTest::newRow("little-endian") << QByteArray::fromHex("3412") << 0x1234u;
    QTest::newRow("only four bytes count") << QByteArray::fromHex("0102030405") << 0x04030201u;
}

void TestCountryCode::answerPayload()
{
    QFETCH(QByteArray, payload);
    QFETCH(uint, code);
    QCOMPARE(UpgradeDev::CountryCodeFromPayload(payload.constData(), payload.size()), code);
}

void TestCountryCode::readsTheUnitsCode_data()
{
    QTest::addColumn<QString>("unitItems");
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("logged");
    // The items string configures the simulated unit. A silent unit yields code 0 and must log the
    // failure line; an answering unit yields its code and needs no log line.
    QTest::newRow("answering unit") << "rtx=1,country=1a" << 0x1Au << QString();
    QTest::newRow("silent unit") << "rtx=1,fault=silent" << 0u << "send get country code recv failed";
}

void TestCountryCode::readsTheUnitsCode()
{
    QFETCH(QString, unitItems);
    QFETCH(uint, code);
    QFETCH(QString, logged);
    Package pkg;
    SimUnit unit;
    QVERIFY(unit.start(unitItems.toStdString()));
    // The synchronous CountryCode call below returns the code, and afterwards only the simulator's
    // own descriptor may remain open, whether the read worked or not.
    UpgradeDev dev(unit.path(), "SN", 1);
    QCOMPARE(dev.CountryCode(), code);
    if (!logged.isEmpty())
        QVERIFY(LogCapture::contains(logged));
    // Success or failure, the port is closed and released again.
    QCOMPARE(openDescriptors(unit.path()), 1);
}

void TestCountryCode::readsAsynchronously()
{
    Package pkg;
    SimUnit unit;
    QVERIFY(unit.start("rtx=1,country=2c"));
    UpgradeDev dev(unit.path(), "SN", 1);
    // Atomics because the callback's writes are read by this thread's polling;
    // QTRY_VERIFY_WITH_TIMEOUT processes events between checks until done is set or the guard runs
    // out.
    std::atomic<unsigned> got{0};
    std::atomic_bool done{false};
    dev.CountryCode([&](unsigned int code) {
        got = code;
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), kRunGuardMs);
    QCOMPARE(got.load(), 0x2Cu);
}

void TestCountryCode::runWritesOnlyADifferentCode_data()
{
    QTest::addColumn<int>("rtx");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<int>("reads");
    QTest::addColumn<QByteArray>("writes");
    QTest::addColumn<QString>("logged");
    // Logged in both equal rows: the unit answers 0x1a, and the configured 1A and 0x1A parse to
    // that same value.
    const QString equal = "is equal to curCountryCode:0x1a, not need to update";
    // Columns: the rtx given to unit and engine, the ini lines, the reads and written bytes the
    // unit's handler must see, and a line the log must contain. Equal codes give one read and no
    // write, and a different code gives one read and the single byte 0x2b. SetCountryCode=0, or a
    // unit started with rtx=0, gives no read at all.
    QTest::newRow("equal, bare hex") << 1 << "SetCountryCode=1\nCountryCode=1A" << 1 << QByteArray() << equal;
    QTest::newRow("equal, 0x prefix") << 1 << "SetCountryCode=1\nCountryCode=0x1A" << 1 << QByteArray() << equal;
    QTest::newRow("different") << 1 << "SetCountryCode=1\nCountryCode=2B" << 1 << QByteArray::fromHex("2b")
                               << "set country code:0x2b success";
    QTest::newRow("not enabled") << 1 << "SetCountryCode=0\nCountryCode=2B" << 0 << QByteArray()
                                 << "not set country code";
    QTest::newRow("unit without RTX") << 0 << "SetCountryCode=1\nCountryCode=2B" << 0 << QByteArray()
                                      << "not need to check country code";
}

void TestCountryCode::runWritesOnlyADifferentCode()
{
    QFETCH(int, rtx);
    QFETCH(QString, ini);
    QFETCH(int, reads);
    QFETCH(QByteArray, writes);
    QFETCH(QString, logged);
    Package pkg;
    // Settings are written before the engine is built and before Start.
    configure("[Config]\n" + ini + "\n");
    // Both images exist so the run passes the file checks and reaches the unit.
    pkg.write("app.bin", pattern(100, 1));
    pkg.write("dsp_0x00200000.dat", pattern(100, 2));
    SimUnit unit;
    // The burn is refused at once: only the country code matters here.
    QVERIFY(unit.start("country=1a,wrong-answer=a2,rtx=" + std::to_string(rtx)));
    EngineRecorder rec;
    // The same rtx value goes to the engine as its third argument and to the unit.
    UpgradeDev dev(unit.path(), "SN", static_cast<char>(rtx));
    rec.attach(&dev);
    _st_dev_ver_info info = mcuOnly();
    dev.Start(info);
    QTRY_COMPARE_WITH_TIMEOUT(rec.finished().size(), 1, kRunGuardMs);
    QVERIFY(dev.wait(kRunGuardMs));
    // On failure the whole captured log is printed.
    QVERIFY2(LogCapture::contains(logged), qPrintable(LogCapture::lines().join('\n')));
    int unitReads = 0;
    std::vector<uint8_t> unitWrites;
    // Reads the handler's counters inside with_unit; the lambda's return value is not used here.
    unit.sim().with_unit(0, [&](unitsim::UnitModel &u) {
        auto *p = u.handler_as<unitsim::CountryCodeProtocol>("country-code");
        unitReads = p->reads();
        unitWrites = p->writes();
        return 0;
    });
    QCOMPARE(unitReads, reads);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(unitWrites.data()), int(unitWrites.size())), writes);
    // The recorder holds one code per byte written, and that code is the written byte. The cast
    // through uint8_t keeps a byte above 0x7F from sign-extending.
    QCOMPARE(rec.codes().size(), writes.size());
    if (!writes.isEmpty())
        QCOMPARE(rec.codes().at(0), uint32_t(uint8_t(writes.at(0))));
}

// A GUI-less main still runs a core event loop, which the QTRY waits spin.
QTEST_GUILESS_MAIN(TestCountryCode)
#include "test_countrycode.moc"
