// Runs the real program binary: single instance, take-over after a crash,
// log truncation at restart and the start banner.
#include <QtTest>

#include <QProcess>
#include <QRegularExpression>
#include <QSharedMemory>

#include <memory>
#include <vector>

#include "app/screenadapt.h"

namespace {
const char kProgram[] = BREVANT_BUILD_DIR "/BrevantSE_Headset_Upgrade";
const char kSharedMemoryKey[] = "K3720_Upgrade_Key";
const char kBannerMark[] = "app build  time is ";
const char kLogName[] = "debuglog.txt";
constexpr int kHangGuardMs = 120000; // only against hangs; sanitizer builds start slowly
constexpr int kExitCodeAlreadyRunning = 255; // -1 as the parent sees it

QByteArray read_log(const QString &dir)
{
    QFile f(dir + QLatin1Char('/') + QLatin1String(kLogName));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The segment outlives its processes (a killed copy, earlier runs of this
// test); with nobody attached, attach + detach removes it.
void remove_stale_segment()
{
    QSharedMemory shm(QString::fromLatin1(kSharedMemoryKey));
    if (shm.attach())
        shm.detach();
}
} // namespace

class TestProgram : public QObject
{
    Q_OBJECT

private:
    std::vector<std::unique_ptr<QProcess>> m_procs;

    QString freshDir(const QString &name)
    {
        QDir dir(QDir::current().absoluteFilePath(name));
        dir.removeRecursively();
        QDir().mkpath(dir.absolutePath() + QStringLiteral("/appdir"));
        return dir.absolutePath();
    }

    QProcess *startCopy(const QString &dir)
    {
        auto proc = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BREVANT_APP_DIR"), dir + QStringLiteral("/appdir"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        proc->setProcessEnvironment(env);
        proc->setWorkingDirectory(dir);
        proc->start(QString::fromLatin1(kProgram), QStringList());
        m_procs.push_back(std::move(proc));
        QProcess *p = m_procs.back().get();
        if (!p->waitForStarted(kHangGuardMs))
            return nullptr;
        return p;
    }

    // Up and owning the heartbeat: the banner is written after Start().
    bool waitUntilUp(QProcess *p, const QString &dir)
    {
        QElapsedTimer guard;
        guard.start();
        while (guard.elapsed() < kHangGuardMs) {
            if (read_log(dir).contains(kBannerMark))
                return true;
            if (p->state() == QProcess::NotRunning)
                return false;
            QTest::qWait(50);
        }
        return false;
    }

    void expectRefused(const QString &dir)
    {
        QProcess *second = startCopy(dir);
        QVERIFY(second);
        QVERIFY(second->waitForFinished(kHangGuardMs));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), kExitCodeAlreadyRunning);
        // Refused before the handler is installed: it never created a log.
        QVERIFY(!QFile::exists(dir + QLatin1Char('/') + QLatin1String(kLogName)));
    }

private slots:
    // main() runs set_screen_auto_adapt() before the application object;
    // so does this test's main().
    void screenScalingIsPrepared()
    {
        QVERIFY(QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling));
        QVERIFY(QCoreApplication::testAttribute(Qt::AA_UseHighDpiPixmaps));
        QCOMPARE(qgetenv("QT_AUTO_SCREEN_SCALE_FACTOR"), QByteArray("1"));
    }

    void initTestCase()
    {
        QVERIFY2(QFile::exists(QString::fromLatin1(kProgram)), kProgram);
        remove_stale_segment();
    }

    void cleanup()
    {
        for (auto &p : m_procs) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(kHangGuardMs);
            }
        }
        m_procs.clear();
        remove_stale_segment();
    }

    void secondCopyExitsWithMinusOne()
    {
        const QString dirA = freshDir(QStringLiteral("second_a"));
        QProcess *first = startCopy(dirA);
        QVERIFY(first);
        QVERIFY(waitUntilUp(first, dirA));

        expectRefused(freshDir(QStringLiteral("second_b")));
        QCOMPARE(first->state(), QProcess::Running);
    }

    void bannerCarriesBuildDateAndTime()
    {
        const QString dir = freshDir(QStringLiteral("banner"));
        QProcess *p = startCopy(dir);
        QVERIFY(p);
        QVERIFY(waitUntilUp(p, dir));
        const QByteArray log = read_log(dir);
        const QRegularExpression stamp(QStringLiteral(
            "app build  time is  [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
        QVERIFY2(stamp.match(QString::fromUtf8(log)).hasMatch(), log.constData());
        QVERIFY(log.startsWith("\r\n"));
        QCOMPARE(log.count(kBannerMark), 1);
    }

    void crashedCopyIsTakenOver()
    {
        const QString dirA = freshDir(QStringLiteral("crash_a"));
        QProcess *crashed = startCopy(dirA);
        QVERIFY(crashed);
        QVERIFY(waitUntilUp(crashed, dirA));
        crashed->kill(); // SIGKILL: the segment stays behind with a still counter
        QVERIFY(crashed->waitForFinished(kHangGuardMs));
        QCOMPARE(crashed->exitStatus(), QProcess::CrashExit);

        // Only the stale line, so the banner seen next is the new run's.
        {
            QFile log(dirA + QLatin1Char('/') + QLatin1String(kLogName));
            QVERIFY(log.open(QIODevice::WriteOnly | QIODevice::Truncate));
            log.write("stale line of the crashed run\n");
        }

        QProcess *next = startCopy(dirA);
        QVERIFY(next);
        QVERIFY(waitUntilUp(next, dirA));
        // The crashed run's lines are kept; the new run's follow them.
        const QByteArray log = read_log(dirA);
        QVERIFY(log.startsWith("stale line of the crashed run\n"));
        QCOMPARE(log.count(kBannerMark), 1);

        // The new copy now owns the heartbeat.
        expectRefused(freshDir(QStringLiteral("crash_c")));
        QCOMPARE(next->state(), QProcess::Running);
    }
};

int main(int argc, char *argv[])
{
    set_screen_auto_adapt();
    QCoreApplication app(argc, argv);
    TestProgram tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "test_program.moc"
