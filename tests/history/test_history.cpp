/*
 * Tests of the upgrade history. Each CLI run against a simulated serial unit or HID device should
 * append exactly one JSON line to history.jsonl in the package root. UpgradeHistory is also driven
 * directly: concurrent appends, a damaged last line, the history command's filters and ordering,
 * rotation into an older file, and a lock held elsewhere. sample() builds the records, and
 * fileLines() reads the file back raw, so the checks do not depend on UpgradeHistory's own reader.
 */
#include <QtTest>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/enginefixture.h"
#include "support/clirun.h"
#include "history/upgradehistory.h"

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

using namespace enginetest;

namespace {
// Identity items for the simulated unit; runLeavesOneRecord appends fault items after a comma, and
// the expected record's type, sn, mcu_before, avd_before and hw come from these values.
constexpr char kUnitItems[] = "type=k3720-BS,mcu=v1.0.0.0,hd=H001,avd=v1.0.0,sn=BS000000001,new-mcu=v2.0.0.0";

using Run = testsupport::CliRun;

// BREVANT_APP_DIR points the CLI at the package root, which is also where history.jsonl is
// expected; BREVANT_HID_SIM is set only when a simulator spec is passed.
Run runCli(const QStringList &args, const QString &appDir, const QString &hidSim = QString())
{
    testsupport::CliEnv env{{"BREVANT_APP_DIR", appDir}};
    if (!hidSim.isEmpty())
        env.insert("BREVANT_HID_SIM", hidSim);
    return testsupport::runCli(args, appDir, env);
}

// The BS_* entries under H001 are the versions the record's package_mcu and package_avd are
// expected to carry for a k3720-BS unit; a failed open ends only this helper, through QVERIFY.
void writeVersionFile(const Package &pkg)
{
    QFile f(pkg.root() + "/Upgrade/Upgrade_pack/K3720_upg.ini");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[upgrade]\nlist=H001\n\n[H001]\n"
            "BS_MCU_APP=v2.0.0.0\nBS_AVD_APP=v1.0.0\nPU_MCU_APP=v2.1.0.0\nPU_AVD_APP=v1.0.0\n");
}

// A missing file gives an empty list; split leaves an empty last element after a trailing newline,
// which is dropped, e.g. "a\nb\n" gives two lines, while an unterminated fragment stays as the
// last line.
QList<QByteArray> fileLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = f.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// An empty step means result ok; otherwise failed with the step kept as failed_step; end is start
// plus 30 s, matching duration_ms.
UpgradeRecord sample(const QString &serial, const QDateTime &start, const QString &step = QString())
{
    UpgradeRecord r;
    r.start = start;
    r.end = start.addSecs(30);
    r.program = "1.0.0";
    r.source = "update";
    r.port = "/dev/pts/9";
    r.device_type = "k3720-BS";
    r.serial = serial;
    r.mcu_before = "v1.0.0.0";
    r.avd_before = "v1.0.0";
    r.hw = "H001";
    r.package_mcu = "v2.0.0.0";
    r.package_avd = "v1.0.0";
    r.result = step.isEmpty() ? kHistoryOk : kHistoryFailed;
    r.duration_ms = 30000;
    r.failed_step = step;
    return r;
}

// Fixed UTC start that the samples and the history filter rows count from.
const QDateTime kDay(QDate(2026, 12, 1), QTime(8, 0), Qt::UTC);
}  // namespace

class TestHistory : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { LogCapture::install(); }
    void runLeavesOneRecord_data();
    void runLeavesOneRecord();
    void hidRunNamesTheIapStep();
    void eightWritersLeaveEightLines();
    void truncatedLastLineIsSkipped();
    void historyFilters_data();
    void historyFilters();
    void rotationKeepsTheNewest();
    void lockHeldElsewhereKeepsTheRecord();
};

void TestHistory::runLeavesOneRecord_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("step");
    QTest::newRow("MCU and DSP written") << "" << "ok" << "";
    QTest::newRow("DSP packet refused") << "refuse-packet=2,fault-target=dsp" << "failed"
                                        << "DSP stage, packet 2 refused 4 times";
    QTest::newRow("MCU packet not answered") << "silent-after=3" << "failed"
                                             << "MCU stage, packet 1 not answered 4 times";
}

void TestHistory::runLeavesOneRecord()
{
    QFETCH(QString, fault);
    QFETCH(QString, result);
    QFETCH(QString, step);
    Package pkg;
    writeVersionFile(pkg);
    pkg.write("app.bin", pattern(3000, 1));
    pkg.write("dsp_0x00200000.dat", pattern(3000, 2));
    SimUnit unit;
    QVERIFY(unit.start(std::string(kUnitItems) + (fault.isEmpty() ? "" : "," + fault.toStdString())));
    // One second of slack, so a start stamped at millisecond precision still compares as not
    // earlier than this.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1000);
    const Run r = runCli({"upgrade", "--port", unit.path()}, pkg.root());
    // The last output line carries the run's result.
    QCOMPARE(r.out.last(), "result " + result);

    const QList<QByteArray> lines = fileLines(pkg.root() + "/history.jsonl");
    QCOMPARE(lines.size(), 1);
    const QJsonObject o = QJsonDocument::fromJson(lines.at(0)).object();
    // Fields that do not depend on the clock; each key is checked alone so that a failure names it
    // and prints the whole line, and start, end and duration are checked after.
    const QJsonObject expected{
        {"program", "1.0.0"}, {"source", "upgrade"}, {"port", unit.path()}, {"type", "k3720-BS"},
        {"sn", "BS000000001"}, {"role", 0}, {"rtx", 0}, {"mcu_before", "v1.0.0.0"}, {"avd_before", "v1.0.0"},
        {"hw", "H001"}, {"package_mcu", "v2.0.0.0"}, {"package_avd", "v1.0.0"}, {"role_switched", false},
        {"result", result}, {"failed_step", step}};
    for (const QString &key : expected.keys())
        QVERIFY2(o.value(key) == expected.value(key), qPrintable(key + ": " + lines.at(0)));
    const QDateTime start = QDateTime::fromString(o.value("start").toString(), Qt::ISODateWithMs);
    const QDateTime end = QDateTime::fromString(o.value("end").toString(), Qt::ISODateWithMs);
    QCOMPARE(start.timeSpec(), Qt::UTC);
    QVERIFY(before <= start && start <= end && end <= QDateTime::currentDateTimeUtc());
    QVERIFY(o.value("duration_s").toDouble() > 0);
}

void TestHistory::hidRunNamesTheIapStep()
{
    Package pkg;
    const QString dir = pkg.root() + "/Upgrade/Upgrade_pack_2.4G";
    QVERIFY(QDir().mkpath(dir));
    QFile image(dir + "/_img_controller_.bin");
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.write(pattern(40000, 9));
    image.close();
    // With this simulator spec the run is expected to fail in IAP, and the record gives the port
    // as HID and names the refused erase.
    const Run r = runCli({"hid-upgrade"}, pkg.root(), "app,delay=50,status=0x83");
    QCOMPARE(r.out.last(), QString("result failed"));
    const QList<QByteArray> lines = fileLines(pkg.root() + "/history.jsonl");
    QCOMPARE(lines.size(), 1);
    const QJsonObject o = QJsonDocument::fromJson(lines.at(0)).object();
    QCOMPARE(o.value("source").toString(), QString("hid-upgrade"));
    QCOMPARE(o.value("port").toString(), QString("HID"));
    QCOMPARE(o.value("result").toString(), QString("failed"));
    // Only the prefix is pinned; the status value after 0x is not.
    QVERIFY2(o.value("failed_step").toString().startsWith("IAP, erase at 0x00008000 refused with status 0x"),
             lines.at(0).constData());
}

// Eight runs ending at once, each with a line far longer than one write of
// a careless appender would keep together.
void TestHistory::eightWritersLeaveEightLines()
{
    QTemporaryDir dir;
    const UpgradeHistory history(dir.path() + "/history.jsonl");
    // Every thread blocks on its copy of the shared future until set_value, so the eight appends
    // begin as close together as the scheduler allows.
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&history, started, i] {
            // A 20000-character failed_step made of the letter 'a'+i ties each line's content to
            // its serial.
            const UpgradeRecord r = sample(QString("SN%1").arg(i), kDay, QString(20000, QChar('a' + i)));
            started.wait();
            history.append(r);
        });
    }
    go.set_value();
    for (std::thread &t : writers)
        t.join();

    const QList<QByteArray> lines = fileLines(history.path());
    QCOMPARE(lines.size(), 8);
    QSet<QString> serials;
    for (const QByteArray &line : lines) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        const QString sn = o.value("sn").toString();
        // For "SN3", mid(2) gives 3, so the step must be 20000 'd's; an interleaved write would
        // spoil either the JSON or this string.
        QCOMPARE(o.value("failed_step").toString(), QString(20000, QChar('a' + sn.mid(2).toInt())));
        serials << sn;
    }
    // Eight distinct serials: no record was lost or written twice.
    QCOMPARE(serials.size(), 8);
}

void TestHistory::truncatedLastLineIsSkipped()
{
    QTemporaryDir dir;
    const UpgradeHistory history(dir.path() + "/history.jsonl");
    QVERIFY(history.append(sample("A", kDay)));
    QVERIFY(history.append(sample("B", kDay.addSecs(60))));
    {
        // A crash in the middle of the third line.
        QFile f(history.path());
        QVERIFY(f.open(QIODevice::Append));
        // The first 70 bytes of a compact record, with no newline, as a crash mid-write would
        // leave them.
        f.write(QJsonDocument(sample("C", kDay.addSecs(120)).to_json()).toJson(QJsonDocument::Compact).left(70));
    }
    QStringList warnings;
    QList<UpgradeHistory::Line> lines = history.read(&warnings);
    QCOMPARE(lines.size(), 2);
    // The damaged line is reported with the file path and its line number.
    QCOMPARE(warnings, QStringList{history.path() + " line 3 is damaged; skipped"});

    // The next run's record is whole; the damaged line stays alone.
    QVERIFY(history.append(sample("D", kDay.addSecs(180))));
    warnings.clear();
    lines = history.read(&warnings);
    // Three good records and still one warning, so D was appended as a line of its own after the
    // fragment.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.last().record.serial, QString("D"));
    QCOMPARE(warnings.size(), 1);
}

void TestHistory::historyFilters_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("serials");   // of the rows shown, in order
    // Rows sorted by start: A1, B1 an hour later, A2 a day later, A3 an hour after that, although
    // A3 was appended first.
    QTest::newRow("all, newest last") << QStringList{} << QStringList{"A1", "B1", "A2", "A3"};
    QTest::newRow("--sn") << QStringList{"--sn", "A1"} << QStringList{"A1"};
    QTest::newRow("--sn, several runs") << QStringList{"--sn=B1"} << QStringList{"B1"};
    // The day cut keeps only the second day's runs; the hour cut also drops A2, which started an
    // hour before A3.
    QTest::newRow("--since a date") << QStringList{"--since", "2026-12-02"} << QStringList{"A2", "A3"};
    QTest::newRow("--since a time") << QStringList{"--since", "2026-12-02T09:00:00Z"} << QStringList{"A3"};
    // Filters combine: A1 started before the cut, so no rows.
    QTest::newRow("--sn and --since") << QStringList{"--sn", "A1", "--since", "2026-12-02"} << QStringList{};
}

void TestHistory::historyFilters()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, serials);
    QTemporaryDir dir;
    const UpgradeHistory history(dir.path() + "/history.jsonl");
    // Appended as the runs ended: A2 ran long and ended after A3, which
    // started later; rows go by their start.
    QVERIFY(history.append(sample("A1", kDay)));
    // B1 is the only failed sample, so only its row shows a step; the others show "-".
    QVERIFY(history.append(sample("B1", kDay.addSecs(3600), "DSP stage, packet 17 refused 4 times")));
    QVERIFY(history.append(sample("A3", kDay.addDays(1).addSecs(3600))));
    QVERIFY(history.append(sample("A2", kDay.addDays(1))));
    {
        QFile f(history.path());
        QVERIFY(f.open(QIODevice::Append));
        // A fifth, unterminated line that the command must skip with a warning.
        f.write("{\"start\":\"2026-12-0");   // cut short
    }

    const Run table = runCli(QStringList{"history"} + args, dir.path());
    QCOMPARE(table.exitCode, 0);
    // The warning goes to stderr; stdout holds only the header and the rows.
    QVERIFY2(table.err.contains("line 5 is damaged; skipped"), qPrintable(table.err));
    QCOMPARE(table.out.size(), serials.size() + 1);
    QVERIFY(table.out.at(0).startsWith("START"));
    for (int i = 0; i < serials.size(); ++i) {
        // Cells are separated by runs of two or more spaces; the fourth is the serial and the last
        // the failed step.
        const QStringList cells = table.out.at(i + 1).split(QRegularExpression("  +"));
        QCOMPARE(cells.at(3), serials.at(i));
        QCOMPARE(cells.last(), serials.at(i) == "B1" ? QString("DSP stage, packet 17 refused 4 times") : "-");
    }

    // The --json output has no header: one object per line, with the same filtering and order.
    const Run json = runCli(QStringList{"history", "--json"} + args, dir.path());
    QCOMPARE(json.exitCode, 0);
    QCOMPARE(json.out.size(), serials.size());
    for (int i = 0; i < serials.size(); ++i)
        QCOMPARE(QJsonDocument::fromJson(json.out.at(i).toUtf8()).object().value("sn").toString(), serials.at(i));
}

void TestHistory::rotationKeepsTheNewest()
{
    QTemporaryDir dir;
    constexpr qint64 kLimit = 4096;
    // Each file may hold at most 4096 bytes.
    const UpgradeHistory history(dir.path() + "/history.jsonl", kLimit);
    constexpr int kRuns = 40;
    for (int i = 0; i < kRuns; ++i)
        QVERIFY(history.append(sample(QString("SN%1").arg(i, 2, 10, QChar('0')), kDay.addSecs(i))));

    QVERIFY(QFileInfo(history.path()).size() <= kLimit);
    QVERIFY(QFileInfo(history.older_path()).size() <= kLimit);
    // Rotation keeps a single older file; there is never a ".2".
    QVERIFY(!QFileInfo::exists(history.path() + ".2"));
    QStringList warnings;
    const QList<UpgradeHistory::Line> lines = history.read(&warnings);
    QVERIFY(warnings.isEmpty());
    // The newest records, without a gap, the last one last; the two files
    // hold at least one file's worth.
    QVERIFY(lines.size() > kLimit / (lines.first().text.size() + 1));
    QVERIFY(lines.size() < kRuns);
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(lines.at(i).record.serial, QString("SN%1").arg(kRuns - lines.size() + i, 2, 10, QChar('0')));
}

// Another process holds history.lock and never lets go (stopped, hung): the
// append waits a bounded time, keeps the record all the same and says so in
// the log; once the lock is free again, appends go on as before.
void TestHistory::lockHeldElsewhereKeepsTheRecord()
{
#if defined(Q_OS_UNIX)
    QTemporaryDir dir;
    const UpgradeHistory history(dir.path() + "/history.jsonl", UpgradeHistory::kRotateBytes, 300);
    // A lock of its own open file: to flock the same as another process's.
    const int holder = ::open(QFile::encodeName(dir.path() + "/history.lock").constData(), O_RDWR | O_CREAT, 0600);
    QVERIFY(holder >= 0);
    QCOMPARE(::flock(holder, LOCK_EX), 0);
    LogCapture::clear();
    std::atomic<bool> done{false};
    bool written = false;
    std::thread writer([&] {
        written = history.append(sample("SN1", kDay, "kept"));
        done = true;
    });
    // The writer gets up to 60 s to return while the test keeps processing events; the append is
    // expected to give up well before that.
    const bool returned = QTest::qWaitFor([&] { return done.load(); }, 60000);
    ::close(holder);   // lets a writer that did not return go on
    writer.join();
    QVERIFY(returned);
    QVERIFY(written);
    QVERIFY2(LogCapture::contains("held by another process"), qPrintable(LogCapture::lines().join('\n')));
    // Once the lock is free, an append succeeds again; the file holds SN1, kept during the stall,
    // and then SN2.
    QVERIFY(history.append(sample("SN2", kDay, "after")));
    const QList<QByteArray> lines = fileLines(history.path());
    QCOMPARE(lines.size(), 2);
    QCOMPARE(QJsonDocument::fromJson(lines[0]).object().value("sn").toString(), QString("SN1"));
    QCOMPARE(QJsonDocument::fromJson(lines[1]).object().value("sn").toString(), QString("SN2"));
#else
    QSKIP("flock is the Unix lock");
#endif
}

QTEST_GUILESS_MAIN(TestHistory)
#include "test_history.moc"
