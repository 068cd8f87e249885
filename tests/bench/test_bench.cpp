// brevantse-bench with small images, one and two units of one kind: every
// run succeeds and the report is well formed. Speed is the benchmark's own
// business, never checked here.
#include <QtTest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "support/testshard.h"

namespace {
constexpr int kHangGuardMs = 240000;  // only against a hang
}

class TestBench : public QObject
{
    Q_OBJECT

private slots:
    void init() { BREVANT_SHARD_ROW(); }

    void one_and_two_units_report_every_field()
    {
        QProcess bench;
        bench.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        bench.start(BREVANT_BUILD_DIR "/brevantse-bench",
                    {"--kinds", "mcu-dsp", "--units", "1,2", "--small", "--json"});
        QVERIFY(bench.waitForFinished(kHangGuardMs));
        QCOMPARE(bench.exitStatus(), QProcess::NormalExit);
        QCOMPARE(bench.exitCode(), 0);
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(bench.readAllStandardOutput(), &error);
        QVERIFY2(doc.isArray(), qPrintable(error.errorString()));
        const QJsonArray runs = doc.array();
        QCOMPARE(runs.size(), 2);
        for (int i = 0; i < runs.size(); ++i) {
            const QJsonObject r = runs[i].toObject();
            QCOMPARE(r["kind"].toString(), QString("mcu-dsp"));
            QCOMPARE(r["units"].toInt(), i + 1);
            QVERIFY(r["ok"].toBool());
            const double wall = r["wall_s"].toDouble();
            const double floor = r["floor_s"].toDouble();
            QVERIFY(wall > 0);
            // Both images crossed the line and the start pauses were kept.
            QVERIFY(r["line_s"].toDouble() > 0);
            QVERIFY(r["pause_s"].toDouble() > 0);
            QVERIFY(r["chip_s"].toDouble() > 0);
            QVERIFY(qAbs(floor - (r["line_s"].toDouble() + r["pause_s"].toDouble() + r["chip_s"].toDouble())) < 1e-6);
            QVERIFY(qAbs(r["ratio"].toDouble() - wall / floor) < 1e-9);
            QVERIFY(r["cpu_s"].toDouble() >= 0);
            QVERIFY(qAbs(r["cpu_per_wall"].toDouble() - r["cpu_s"].toDouble() / wall) < 1e-9);
            QVERIFY(r["peak_rss_mib"].toDouble() > 0);
        }
    }

    // A few plug cycles of the soak: every unit is seen, the planned ones
    // upgraded and verified, none missed, and the station's figures are
    // reported. Their size is the soak's business, not checked here.
    void short_soak_misses_no_unit()
    {
        QProcess bench;
        bench.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        bench.start(BREVANT_BUILD_DIR "/brevantse-bench", {"--soak", "4", "--upgrades", "2", "--json"});
        QVERIFY(bench.waitForFinished(kHangGuardMs));
        QCOMPARE(bench.exitStatus(), QProcess::NormalExit);
        const QByteArray out = bench.readAllStandardOutput();
        QJsonParseError error;
        const QJsonObject r = QJsonDocument::fromJson(out, &error).object();
        QVERIFY2(!r.isEmpty(), qPrintable(error.errorString() + "\n" + out));
        QVERIFY2(r["ok"].toBool(), out.constData());
        QCOMPARE(bench.exitCode(), 0);
        QCOMPARE(r["cycles"].toInt(), 4);
        QCOMPARE(r["seen"].toInt(), 4);
        QCOMPARE(r["upgraded"].toInt(), 2);
        QCOMPARE(r["verified"].toInt(), 2);
        QCOMPARE(r["current"].toInt(), 2);
        QCOMPARE(r["missed"].toInt(), 0);
        QCOMPARE(r["station_exit"].toInt(), 0);
        QCOMPARE(r["tally"].toString(), QString("tally\tupgraded 2\tcurrent 2\tfailed 0"));
        for (const char *at : {"start", "end"}) {
            const QJsonObject s = r[at].toObject();
            QVERIFY(s["rss_mib"].toDouble() > 0);
            QVERIFY(s["descriptors"].toInt() > 0);
            QVERIFY(s["threads"].toInt() > 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestBench)
#include "test_bench.moc"
