// Wire transcript of one whole IAP job against the simulated 2.4 GHz device:
// every output report the job wrote and every input report it read, compared
// byte for byte with fixtures/hid_iap.wire. A deliberate change is recorded
// anew with BREVANT_WIRE_RECORD=1 (see the README's test section).
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>

#include "hid_sim.h"
#include "hid/hidapi_table.h"
#include "hid/upgradehid.h"
#include "package_writer.h"
#include "support/wiretranscript.h"

namespace {
constexpr int kJobGuardMs = 120000;   // hang guard only
constexpr int kSmallImageBytes = 0x8000 + 600;

constexpr int kAnsweredCmdAt = 5;   // report ID, A5, length (2), 0x80, answered command
constexpr char kPageAnswered = char(0x93);

// The job sends a command again when no answer came within 100 ms (its 10 ms
// timer); on a loaded machine (the ThreadSanitizer stage) an answer can take
// longer. A resend is the same report again, and the device answers it
// again: both are left out of the comparison and counted, so the transcript
// does not depend on the load. Consecutive equal reports are never anything
// else, except the answers of consecutive pages (pages are never resent).
QList<QByteArray> without_resends(const QList<QByteArray> &reports, int *left_out)
{
    QList<QByteArray> kept;
    for (const QByteArray &r : reports) {
        const bool page_answer = r.size() > kAnsweredCmdAt && r[kAnsweredCmdAt] == kPageAnswered;
        if (!kept.isEmpty() && kept.back() == r && !page_answer) {
            ++*left_out;
            continue;
        }
        kept.append(r);
    }
    return kept;
}

wiretranscript::Stream stream(const QString &name, const QList<QByteArray> &reports)
{
    wiretranscript::Stream s{name, {}};
    for (const QByteArray &r : reports)
        s.blocks.append({QStringLiteral("report"), r});
    return s;
}
}  // namespace

class TestHidWireReplay : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { cv_hid_set_api(hid_sim_api()); }

    // Once with a device that answers at once, once at a real device's pace
    // (one report per 1 ms USB frame): the same reports in the same order.
    void iap_job_data()
    {
        QTest::addColumn<int>("reportUs");
        QTest::newRow("no bus time") << 0;
        QTest::newRow("1 ms USB frames") << 1000;
    }

    void iap_job()
    {
        QFETCH(int, reportUs);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(pkgmaker::write_hid_package(dir.path(), "H100", "v2.0.0.0", kSmallImageBytes));
        const QString image = dir.path() + "/Upgrade_pack_2.4G/_img_controller_.bin";
        QVERIFY(QFile::exists(image));
        hid_sim_reset();
        hid_sim_set_delay_ms(50);
        hid_sim_set_report_us(reportUs);
        std::atomic<int> finished{-1};
        const auto c = QObject::connect(UpgradeHid::get_instance(), &UpgradeHid::signal_upg_finished,
                                        [&](bool ok) { finished.store(ok ? 1 : 0); });
        QByteArray path = QFile::encodeName(image);
        QCOMPARE(upgrade_hid_dev(path.data()), 0);
        QTRY_VERIFY_WITH_TIMEOUT(finished.load() >= 0, kJobGuardMs);
        QObject::disconnect(c);
        QCOMPARE(finished.load(), 1);
        int resent = 0;
        int answered_again = 0;
        const QList<QByteArray> written = without_resends(hid_sim_writes(), &resent);
        const QList<QByteArray> read = without_resends(hid_sim_reads(), &answered_again);
        if (resent > 0)
            qInfo("%d timer resends (and %d repeated answers) left out", resent, answered_again);
        QCOMPARE(answered_again, resent);
        const wiretranscript::Transcript t{stream("written", written), stream("read", read)};
        const QString diff = wiretranscript::replay(
            QStringLiteral(BREVANT_TEST_SOURCE_DIR "/fixtures/hid_iap.wire"), t,
            "IAP job of a 0x8258-byte image: every report written and read, in order.\n"
            "Recorded by test_hid_wire_replay with BREVANT_WIRE_RECORD=1.");
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
    }
};

QTEST_GUILESS_MAIN(TestHidWireReplay)
#include "test_hid_wire_replay.moc"
