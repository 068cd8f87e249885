// The time left a person is shown during an upgrade: the protocol model's
// stretches against the engine's percentages, and the estimate replayed on
// percentages recorded from paced runs (fixtures/progress_*.txt, written by
// brevantse-bench --record). No clock: every time is the recording's.
#include <QFile>
#include <QtTest>

#include "upgrade/runestimate.h"

using namespace runestimate;

namespace {
// What a person is promised: the time left within this share of the truth
// at a quarter, half and three quarters of the run, and the page never
// standing still longer than a second (the replay looks every 10 ms).
constexpr double kMaxError = 0.15;
constexpr qint64 kMaxStillMs = 1000 + 10;

struct Recording
{
    RunShape shape;
    QList<Recorded> events;
    qint64 end_ms = 0;
};

bool read_recording(const QString &name, Recording *out)
{
    QFile f(QStringLiteral(BREVANT_TEST_SOURCE_DIR "/fixtures/") + name);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith("shape ")) {
            if (!shape_from_text(line.mid(6), &out->shape))
                return false;
        } else if (line.startsWith("end ")) {
            out->end_ms = line.mid(4).toLongLong();
        } else {
            const QStringList cells = line.split(' ');
            if (cells.size() != 2)
                return false;
            out->events.append({cells[0].toLongLong(), cells[1].toInt()});
        }
    }
    return out->end_ms > 0 && !out->events.isEmpty();
}

QList<int> points(const QList<Stretch> &stretches)
{
    QList<int> p;
    for (const Stretch &s : stretches)
        p << s.to_percent;
    return p;
}

// The same run on a line and chips this many times slower.
Recording slowed(const Recording &r, double factor)
{
    Recording s = r;
    for (Recorded &e : s.events)
        e.ms = qRound64(e.ms * factor);
    s.end_ms = qRound64(r.end_ms * factor);
    return s;
}
} // namespace

class TestRunEstimate : public QObject
{
    Q_OBJECT
private slots:
    // The stretches end exactly at the percentages the engine reports, in
    // its order, for each kind of run (the divisor halves the MCU and DSP
    // points when a radio stage follows).
    void stretchesEndAtTheEnginesPoints_data()
    {
        QTest::addColumn<bool>("mcu");
        QTest::addColumn<bool>("avd");
        QTest::addColumn<bool>("rtx");
        QTest::addColumn<qint64>("att");
        QTest::addColumn<QList<int>>("expected");
        const QList<int> mcuDsp{16, 18, 20, 22, 48, 50, 52, 54, 98, 100};
        const QList<int> mcuDspHalved{8, 9, 10, 11, 24, 25, 26, 27, 49, 50};
        const QList<int> rtx{51, 55, 58, 60, 65, 75, 95, 100};
        const QList<int> avdNoAtt{51, 52, 53, 54, 55, 56, 66, 85, 86, 87, 88, 89, 90, 100};
        const QList<int> avdAtt{51, 52, 53, 54, 55, 56, 66, 67, 68, 69, 70, 71, 72, 82,
                                85, 86, 87, 88, 89, 90, 100};
        const QList<int> tail{kEngineDone, kReadBackDone};
        QTest::newRow("mcu+dsp") << true << false << false << qint64(0) << QList<int>{0, 12, 14} + mcuDsp + tail;
        QTest::newRow("mcu+dsp+rtx") << true << false << true << qint64(0)
                                     << QList<int>{0, 6, 7} + mcuDspHalved + rtx + tail;
        QTest::newRow("rtx alone") << false << false << true << qint64(0) << QList<int>{0, 6, 7} + rtx + tail;
        QTest::newRow("mcu+dsp+avd") << true << true << false << qint64(0)
                                     << QList<int>{0, 6, 7} + mcuDspHalved + avdNoAtt + tail;
        QTest::newRow("avd with att") << false << true << false << qint64(8192)
                                      << QList<int>{0, 6, 7} + avdAtt + tail;
    }

    void stretchesEndAtTheEnginesPoints()
    {
        QFETCH(bool, mcu);
        QFETCH(bool, avd);
        QFETCH(bool, rtx);
        QFETCH(qint64, att);
        QFETCH(QList<int>, expected);
        RunShape shape;
        shape.mcu = mcu;
        shape.avd = avd;
        shape.rtx = rtx;
        shape.mcu_bytes = 160 * 1024;
        shape.dsp_bytes = 64 * 1024;
        shape.avd_firmware_bytes = 192 * 1024;
        shape.avd_conf_bytes = 16 * 1024;
        shape.avd_att_bytes = att;
        shape.rtx_image_bytes = 128 * 1024;
        const QList<Stretch> stretches = model(shape);
        QCOMPARE(points(stretches), expected);
        for (const Stretch &s : stretches)
            QVERIFY(s.model_ms >= 0);
    }

    // The model's parts: 160 MCU packets of 1026 bytes at 115200 baud with
    // 6 ms of flash each, the 4 s between the two start commands.
    void modelCountsBytesPausesAndFlash()
    {
        RunShape shape;
        shape.mcu = true;
        shape.mcu_bytes = 160 * 1024;
        const QList<Stretch> s = model(shape);
        auto stretch_to = [&s](int percent) {
            for (const Stretch &x : s)
                if (x.to_percent == percent)
                    return x.model_ms;
            return -1.0;
        };
        const double packet_ms = (6 + 2 + 1024 + 7) * 10 * 1000.0 / 115200 + 6;
        QCOMPARE(qRound(stretch_to(48)), qRound(160 * packet_ms));
        QCOMPARE(qRound(stretch_to(18)), 4000);
    }

    // Between two percentages the time left counts down with the clock; a
    // stretch that overruns its model is given half its time again (at
    // least a second) and counts down from there; at the end it is 0.
    void countsDownAndEnds()
    {
        RunEstimate e({{10, 4000}, {20, 1000}, {kEngineDone, 0}, {kReadBackDone, 1000}});
        e.start(0);
        QCOMPARE(e.remaining_ms(0), qint64(6000));
        QCOMPARE(e.remaining_ms(1500), qint64(4500));
        QCOMPARE(e.remaining_ms(3999), qint64(2001));
        QCOMPARE(e.remaining_ms(4000), qint64(4000));   // 4 s modelled: 2 s more
        QCOMPARE(e.remaining_ms(5000), qint64(3000));
        QCOMPARE(e.remaining_ms(6000), qint64(5000));   // 6 s given: 3 s more
        e.progress(10, 5000);   // took 5 s for 4 modelled: the rest is 1.25 times longer
        QCOMPARE(e.correction(), 1.25);
        QCOMPARE(e.remaining_ms(5000), qint64(2500));
        e.progress(5, 5100);    // never backwards
        QCOMPARE(e.remaining_ms(5000), qint64(2500));
        e.engine_done(6250);
        QCOMPARE(e.remaining_ms(6250), qint64(1250));
        e.progress(kReadBackDone, 7000);
        QCOMPARE(e.remaining_ms(9000), qint64(0));
    }

    // Recorded paced runs: the time left within 15 % of the truth at 25, 50
    // and 75 % of the run, and no second without a change on the page. The
    // same runs on a line 1.4 times slower are corrected as they go.
    void recordedRuns_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<double>("slower");
        for (const char *kind : {"mcu-dsp", "mcu-dsp-avd", "mcu-dsp-rtx"}) {
            const QString file = QStringLiteral("progress_%1.txt").arg(kind);
            QTest::addRow("%s", kind) << file << 1.0;
            QTest::addRow("%s, 1.4 times slower", kind) << file << 1.4;
        }
    }

    void recordedRuns()
    {
        QFETCH(QString, file);
        QFETCH(double, slower);
        Recording r;
        QVERIFY2(read_recording(file, &r), qPrintable(file));
        r = slowed(r, slower);
        const ReplayFigures f = replay(model(r.shape), r.events, r.end_ms, {0.25, 0.5, 0.75});
        QCOMPARE(f.errors.size(), 3);
        // A slower run is told at once only from the second quarter on.
        const int from = slower > 1.0 ? 1 : 0;
        for (int i = from; i < f.errors.size(); ++i)
            QVERIFY2(f.errors[i] <= kMaxError, qPrintable(QString("at %1 %: %2 %").arg(25 * (i + 1)).arg(100 * f.errors[i])));
        QVERIFY2(f.longest_still_ms <= kMaxStillMs, qPrintable(QString::number(f.longest_still_ms)));
    }

    void shapeText()
    {
        RunShape s;
        s.mcu = true;
        s.rtx = true;
        s.mcu_bytes = 5;
        s.rtx_image_bytes = 7;
        RunShape back;
        QVERIFY(shape_from_text(shape_text(s), &back));
        QCOMPARE(shape_text(back), shape_text(s));
        QVERIFY(!shape_from_text("mcu=1 colour=red", &back));
        QCOMPARE(hex_data_bytes(":10000000000102030405060708090A0B0C0D0E0F78\n:0400000A00010203EA\n:00000001FF\n"),
                 qint64(16));
    }

    void formatLeft_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0:00";
        QTest::newRow("part of a second counts whole") << qint64(1) << "0:01";
        QTest::newRow("a minute and five") << qint64(65000) << "1:05";
        QTest::newRow("twelve minutes") << qint64(720000) << "12:00";
    }

    void formatLeft()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(format_left(ms), text);
    }
};

QTEST_MAIN(TestRunEstimate)
#include "test_runestimate.moc"
