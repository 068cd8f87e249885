// scripts/demo.sh without a display: the bench runs through the update
// command to the end, and the script leaves neither its temporary directory
// nor any process it started behind, also when it is stopped midway.
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace {
constexpr int kScriptGuardMs = 600000;   // hang guard only
const char kDirMark[] = "demo: bench directory ";

struct Run
{
    int exitCode = -1;
    QStringList out;
    QString err;
    QString workDir() const
    {
        for (const QString &line : err.split('\n')) {
            if (line.startsWith(kDirMark))
                return line.mid(int(qstrlen(kDirMark))).trimmed();
        }
        return QString();
    }
    // The summary table's result column (the rows after its header).
    QString resultOf(const QString &port) const
    {
        bool inTable = false;
        for (const QString &line : out) {
            const QStringList cells = line.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
            if (cells.value(0) == "PORT" && cells.value(5) == "RESULT")
                inTable = true;
            else if (inTable && cells.size() == 7 && cells[0] == port)
                return cells[5];
        }
        return QString();
    }
};

// Runs the script on the tests' build; onOutput sees each standard-output
// line as it comes and may act on the script.
Run demo(const std::function<void(const QString &, QProcess &)> &onOutput = {})
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("BREVANT_HID_SIM");
    env.insert("BREVANT_DEMO_BUILD", BREVANT_BUILD_DIR);
    env.insert("BREVANT_DEMO_PACE", "0");
    p.setProcessEnvironment(env);
    p.start("bash", {BREVANT_TEST_SOURCE_DIR "/../../scripts/demo.sh"});
    Run r;
    QByteArray pending;
    QDeadlineTimer guard(kScriptGuardMs);
    p.waitForStarted(kScriptGuardMs);
    while (p.state() != QProcess::NotRunning && !guard.hasExpired()) {
        p.waitForReadyRead(200);
        pending += p.readAllStandardOutput();
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            r.out << QString::fromLocal8Bit(pending.left(nl));
            pending.remove(0, nl + 1);
            if (onOutput)
                onOutput(r.out.last(), p);
        }
    }
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
    }
    p.waitForFinished();
    r.out << QString::fromLocal8Bit(pending + p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// Processes whose command line names the path: the helpers carry their
// files under the bench directory in their arguments.
QStringList processesUsing(const QString &path)
{
    QStringList found;
    const QStringList pids = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        QFile f("/proc/" + pid + "/cmdline");
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray cmdline = f.readAll().replace('\0', ' ');
        if (cmdline.contains(path.toLocal8Bit()))
            found << pid + ": " + QString::fromLocal8Bit(cmdline);
    }
    return found;
}

// Bounded wait for leftovers that are still on their way out.
bool gone(const QString &workDir)
{
    QDeadlineTimer guard(10000);
    while (!guard.hasExpired()) {
        if (!QFileInfo::exists(workDir) && processesUsing(workDir).isEmpty())
            return true;
        QThread::msleep(100);
    }
    return false;
}
} // namespace

class TestDemo : public QObject
{
    Q_OBJECT
private slots:
    void headlessBenchIsUpgraded();
    void stoppedBenchCleansUp();
};

// The three units of the bench, each upgraded; exit 0; nothing left over.
void TestDemo::headlessBenchIsUpgraded()
{
    const Run r = demo();
    QVERIFY2(r.exitCode == 0, qPrintable(r.out.join('\n') + "\n" + r.err.right(3000)));
    QVERIFY(r.err.contains("no display found"));
    const QStringList ports = r.out.filter("\tplan\t");
    QCOMPARE(ports.size(), 3);
    for (const QString &line : ports) {
        QVERIFY2(line.section('\t', 2, 2) == "upgrade", qPrintable(line));
        QCOMPARE(r.resultOf(line.section('\t', 0, 0)), QString("upgraded"));
    }
    QVERIFY(!r.workDir().isEmpty());
    QVERIFY2(gone(r.workDir()), qPrintable(processesUsing(r.workDir()).join('\n')));
}

// Stopped while the units are being upgraded: the upgrades end as
// interrupted (never as upgraded), and the script still removes its
// directory and ends every process it started.
void TestDemo::stoppedBenchCleansUp()
{
    bool sent = false;
    const Run r = demo([&sent](const QString &line, QProcess &p) {
        if (!sent && line.contains(QRegularExpression("^/dev/\\S+\tprogress [1-9]"))) {
            sent = true;
            ::kill(pid_t(p.processId()), SIGTERM);
        }
    });
    QVERIFY(sent);
    QCOMPARE(r.exitCode, 143);
    int interrupted = 0;
    for (const QString &line : r.out.filter(QRegularExpression("^/dev/\\S+\tplan\t"))) {
        const QString port = line.section('\t', 0, 0);
        QVERIFY2(!r.out.contains(port + "\tresult ok"), qPrintable(port));
        if (r.resultOf(port) == "interrupted")
            ++interrupted;
    }
    QCOMPARE(interrupted, 2);
    QVERIFY(!r.workDir().isEmpty());
    QVERIFY2(gone(r.workDir()), qPrintable(processesUsing(r.workDir()).join('\n')));
}

QTEST_GUILESS_MAIN(TestDemo)
#include "test_demo.moc"
