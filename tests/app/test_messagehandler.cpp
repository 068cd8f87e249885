// The process-wide message handler: console copy, file forms, the "console"
// rule, appending to what other runs wrote, whole lines under concurrent logging and the
// fatal path. Child runs of this same binary cover what needs a fresh process.
#include <QtTest>

#include <QProcess>
#include <QTextCodec>

#include <thread>
#include <vector>

#include "app/messagehandler.h"
#include "app/sharedlog.h"

namespace {
// Set in the environment of child runs of this same binary; main reads it before QTest starts and
// calls run_child instead of running the tests.
const char kChildModeVar[] = "BREVANT_HANDLER_CHILD";
const char kLogName[] = "debuglog.txt";
// Upper bound on waiting for a child, so a hung child fails the test instead of stalling the whole
// suite.
constexpr int kHangGuardMs = 120000;
// Two writers of this many lines pass the rotation size more than once,
// and stay below what the kept files hold.
constexpr int kFloodLines = 24000;
// Pads every flood line so the two writers pass the rotation size with a moderate line count;
// processesShareARotatingLog compares each line's third field against it.
const QString kFloodPad(200, QLatin1Char('x'));

// The return value becomes the child's exit code: 0 on success, 2 when a shared-log append fails,
// 1 for an unknown mode. The fatal mode never returns, because qFatal aborts the process after the
// handler has run.
int run_child(const QByteArray &mode)
{
    qInstallMessageHandler(myMessageHandler);
    if (mode == "emit") {
        qDebug() << "plain line";
        qWarning("warn x");
        // Contains "console", so it reaches standard output but not the file, as expectedFile in
        // childConsoleAndFile shows.
        qDebug("console only line");
        qCritical("crit y");
        qInfo("info z");
        // Also console-only; its console copy is expected in GBK, not UTF-8.
        qDebug().noquote() << QString::fromUtf8("中文 console");
        // A ten-character string with an embedded NUL. The console copy stops at the NUL, while
        // the file line keeps all ten bytes.
        qDebug().noquote() << QString::fromUtf8("cut\0hidden", 10);
        return 0;
    }
    if (mode.startsWith("flood ")) {
        // Lines of one writer, numbered, into the shared log beside others.
        const QByteArray who = mode.mid(6);
        SharedLog log{QString::fromLatin1(kLogName)};
        for (int i = 0; i < kFloodLines; ++i) {
            if (!log.append_line(QStringLiteral("%1 %2 ").arg(QString::fromLatin1(who)).arg(i) + kFloodPad))
                return 2;
        }
        return 0;
    }
    if (mode == "fatal") {
        qDebug("before");
        qFatal("fatal x");
    }
    return 1;
}

// The lines of the log and of its rotated files, oldest file first.
QList<QByteArray> all_log_lines(const QString &dir)
{
    QList<QByteArray> lines;
    const QString path = dir + QLatin1Char('/') + QLatin1String(kLogName);
    // Walks from the highest rotated number down to the live file, so lines come out oldest file
    // first; rotated files that are absent are skipped.
    for (int n = SharedLog::kKeptFiles; n >= 0; --n) {
        QFile f(n == 0 ? path : SharedLog::rotated_name(path, n));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray all = f.readAll();
        // A file that does not end in a newline holds a line that was cut. A marker line is added
        // so that the caller's field checks fail on it.
        if (!all.isEmpty() && !all.endsWith('\n'))
            lines << QByteArray("<file ends inside a line>");
        lines += all.split('\n');
        // Drops empty pieces, including the one after each file's final newline.
        lines.removeAll(QByteArray());
    }
    return lines;
}

QList<QByteArray> log_lines(const QString &dir = QString())
{
    // With no dir, the log is read from the working directory, where this process's own handler
    // writes.
    QFile f((dir.isEmpty() ? QString() : dir + QLatin1Char('/')) + QLatin1String(kLogName));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = f.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void log_direct(QtMsgType type, const QString &text)
{
    // Calls the handler directly with an empty context, so a test can log a chosen type and text
    // without installing the handler in this process.
    myMessageHandler(type, QMessageLogContext(), text);
}
} // namespace

class TestMessageHandler : public QObject
{
    Q_OBJECT

private:
    QProcess *runChild(const QByteArray &mode, const QString &dir)
    {
        // The child re-runs this test executable with the mode variable set. The QProcess is
        // parented to the test object, so it is freed along with it.
        auto *p = new QProcess(this);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildModeVar), QString::fromLatin1(mode));
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(dir);
        p->start(QCoreApplication::applicationFilePath(), QStringList());
        return p;
    }

    QString freshDir(const QString &name)
    {
        // Recreated empty under the working directory, so a child's log holds only what the child,
        // or the test before it, writes.
        QDir dir(QDir::current().absoluteFilePath(name));
        dir.removeRecursively();
        QDir().mkpath(dir.absolutePath());
        return dir.absolutePath();
    }

private slots:
    // Runs before any message of this process reaches the handler.
    void initTestCase()
    {
        // Seeds the log with a line before this process has logged anything, so
        // firstMessageAppends can show that the handler appends and does not truncate.
        QFile f{QLatin1String(kLogName)};
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("stale line of an earlier run\n");
    }

    // Another process may be writing the same file: its lines stay.
    void firstMessageAppends()
    {
        // The first message this process sends through the handler; the seeded line must still
        // come before it.
        log_direct(QtDebugMsg, QStringLiteral("first of this run"));
        QCOMPARE(log_lines(), (QList<QByteArray>{"stale line of an earlier run", "first of this run"}));
        // Serial numbers and the signing key: for this user's eyes only.
        QCOMPARE(QFileInfo(QLatin1String(kLogName)).permissions()
                     & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                        | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
    }

    // Debug lines are written as they are, and the other types get a type prefix. Any text
    // containing lowercase "console" stays out of the file whatever its type, while "Console" is
    // written. UTF-8 text is stored as UTF-8 bytes.
    void fileForms_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("fileLine"); // empty: no file line
        QTest::newRow("debug") << int(QtDebugMsg) << "d1" << QByteArray("d1");
        QTest::newRow("info") << int(QtInfoMsg) << "i1" << QByteArray("Info: i1");
        QTest::newRow("warning") << int(QtWarningMsg) << "w1" << QByteArray("Warning: w1");
        QTest::newRow("critical") << int(QtCriticalMsg) << "c1" << QByteArray("Critical: c1");
        QTest::newRow("console debug") << int(QtDebugMsg) << "to the console only" << QByteArray();
        QTest::newRow("console warning") << int(QtWarningMsg) << "xconsolex" << QByteArray();
        QTest::newRow("Console is not console") << int(QtDebugMsg) << "Console" << QByteArray("Console");
        QTest::newRow("utf8") << int(QtDebugMsg) << QString::fromUtf8("请连接设备") << QString::fromUtf8("请连接设备").toUtf8();
    }

    void fileForms()
    {
        QFETCH(int, type);
        QFETCH(QString, text);
        QFETCH(QByteArray, fileLine);
        // Compares line counts before and after, because earlier rows and tests have already
        // written to the same log.
        const int before = log_lines().size();
        log_direct(QtMsgType(type), text);
        const QList<QByteArray> after = log_lines();
        if (fileLine.isEmpty()) {
            QCOMPARE(after.size(), before);
        } else {
            QCOMPARE(after.size(), before + 1);
            QCOMPARE(after.last(), fileLine);
        }
    }

    void concurrentLinesStayWhole()
    {
        // Four threads log 150 lines each at the same time. The check below splits each line on
        // spaces and expects exactly six fields, which a torn or merged line would break.
        constexpr int kThreads = 4;
        constexpr int kPerThread = 150;
        const int before = log_lines().size();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kPerThread; ++i)
                    log_direct(QtWarningMsg, QStringLiteral("thread %1 line %2 ........").arg(t).arg(i));
            });
        }
        for (auto &th : threads)
            th.join();
        const QList<QByteArray> lines = log_lines().mid(before);
        QCOMPARE(lines.size(), kThreads * kPerThread);
        QSet<QByteArray> seen;
        QVector<int> next(kThreads, 0);
        for (const QByteArray &line : lines) {
            const QList<QByteArray> parts = line.split(' ');
            QCOMPARE(parts.size(), 6);
            QCOMPARE(parts.at(0), QByteArray("Warning:"));
            const int t = parts.at(2).toInt();
            // Each thread's lines appear whole and in its own order.
            QCOMPARE(parts.at(4).toInt(), next[t]++);
            seen.insert(line);
        }
        QCOMPARE(seen.size(), kThreads * kPerThread);
    }

    void childConsoleAndFile()
    {
        const QString dir = freshDir(QStringLiteral("child_emit"));
        {
            // A stale line is written first, to show that the child appends to an existing file.
            QFile f(dir + QLatin1Char('/') + QLatin1String(kLogName));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("stale\n");
        }
        QProcess *p = runChild("emit", dir);
        QVERIFY(p->waitForFinished(kHangGuardMs));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);

        QTextCodec *gbk = QTextCodec::codecForName("GBK");
        QVERIFY(gbk);
        const QByteArray expectedOut = QByteArray("plain line\nwarn x\nconsole only line\ncrit y\ninfo z\n")
            + gbk->fromUnicode(QString::fromUtf8("中文 console")) + "\ncut\n";
        // Every message, including the console-only ones, reaches standard output in order. The
        // file lacks the two console lines and prefixes the types other than debug.
        QCOMPARE(p->readAllStandardOutput(), expectedOut);

        const QList<QByteArray> expectedFile{"stale", "plain line", "Warning: warn x", "Critical: crit y",
                                             "Info: info z", QByteArray("cut\0hidden", 10)};
        QCOMPARE(log_lines(dir), expectedFile);
    }

    // Two processes log into one file at once, past its rotation size: no
    // line is lost, cut or overwritten (no NUL bytes), each writer's lines
    // stay in order, and the files on disk stay bounded.
    void processesShareARotatingLog()
    {
        const QString dir = freshDir(QStringLiteral("child_flood"));
        // Both children start before either is waited on, so they write the same file at the same
        // time.
        QProcess *a = runChild("flood a", dir);
        QProcess *b = runChild("flood b", dir);
        for (QProcess *p : {a, b}) {
            QVERIFY(p->waitForFinished(kHangGuardMs));
            QCOMPARE(p->exitCode(), 0);
        }
        const QList<QByteArray> lines = all_log_lines(dir);
        QHash<QByteArray, int> next;
        for (const QByteArray &line : lines) {
            QVERIFY2(!line.contains('\0'), line.left(40).constData());
            const QList<QByteArray> parts = line.split(' ');
            // Each line must hold exactly the writer's name, its number and the whole pad;
            // anything else means lines were mixed or cut.
            QVERIFY2(parts.size() == 3 && parts[2] == kFloodPad.toLatin1(), line.left(40).constData());
            // Per-writer counters start at 0, so a dropped or reordered line of either writer,
            // across all rotated files, fails here.
            QCOMPARE(parts[1].toInt(), next[parts[0]]++);
        }
        QCOMPARE(next.value("a"), kFloodLines);
        QCOMPARE(next.value("b"), kFloodLines);
        const QString path = dir + QLatin1Char('/') + QLatin1String(kLogName);
        // At least one rotation happened, and no file past the kept count exists, which keeps the
        // disk use bounded.
        QVERIFY(QFile::exists(SharedLog::rotated_name(path, 1)));
        QVERIFY(!QFile::exists(SharedLog::rotated_name(path, SharedLog::kKeptFiles + 1)));
        for (int n = 0; n <= SharedLog::kKeptFiles; ++n) {
            const QString name = n == 0 ? path : SharedLog::rotated_name(path, n);
            // A file may pass the rotation size under concurrent writers, but never reaches twice
            // that size.
            QVERIFY2(QFileInfo(name).size() < 2 * SharedLog::kRotateBytes, qPrintable(name));
        }
    }

    // Past the files kept, the oldest lines go: the newest always survive.
    void rotationKeepsTheNewest()
    {
        const QString dir = freshDir(QStringLiteral("rotation"));
        const QString path = dir + QLatin1Char('/') + QLatin1String(kLogName);
        SharedLog log(path);
        const QString pad(1000, QLatin1Char('y'));
        // Writes about kKeptFiles + 3 rotation sizes of 1000-character lines, more than the kept
        // files can hold, so the oldest lines must go.
        const int lines = int((SharedLog::kKeptFiles + 3) * SharedLog::kRotateBytes / 1000);
        for (int i = 0; i < lines; ++i)
            QVERIFY(log.append_line(QString::number(i) + QLatin1Char(' ') + pad));
        QVERIFY(!QFile::exists(SharedLog::rotated_name(path, SharedLog::kKeptFiles + 1)));
        const QList<QByteArray> kept = all_log_lines(dir);
        QVERIFY(kept.size() < lines);
        QCOMPARE(kept.last(), (QString::number(lines - 1) + QLatin1Char(' ') + pad).toUtf8());
        // Whole and in order from the oldest kept line on.
        const int first = kept.first().split(' ').first().toInt();
        for (int i = 0; i < kept.size(); ++i)
            QCOMPARE(kept[i].split(' ').first().toInt(), first + i);
    }

    void childFatalLogsThenAborts()
    {
        const QString dir = freshDir(QStringLiteral("child_fatal"));
        QProcess *p = runChild("fatal", dir);
        QVERIFY(p->waitForFinished(kHangGuardMs));
        // The abort from qFatal shows up as a crash exit. The log still holds both lines, so the
        // fatal line reaches the file before the process ends.
        QCOMPARE(p->exitStatus(), QProcess::CrashExit);
        QVERIFY(p->readAllStandardOutput().startsWith("before\nfatal x\n"));
        QCOMPARE(log_lines(dir), (QList<QByteArray>{"before", "Fatal: fatal x"}));
    }
};

int main(int argc, char *argv[])
{
    // Read before anything else, so a child run goes straight to run_child and never enters QTest
    // with its arguments.
    const QByteArray mode = qgetenv(kChildModeVar);
    QCoreApplication app(argc, argv);
    if (!mode.isEmpty())
        return run_child(mode);
    TestMessageHandler tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_messagehandler.moc"
