// A serial port the user may not open is explained once, with the group that
// owns it and how to join it.
#include <QTemporaryDir>
#include <QtTest>

#include "pty_fixture.h"
#include "transport/portaccess.h"
#include "transport/uart.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {
// The permission case needs a user whom a device node can refuse; root may
// open every node, and the test command runs as root in CI. Then the case
// runs again in a child process as the unprivileged user "nobody".
constexpr char kUnprivilegedUser[] = "nobody";
constexpr char kUnprivilegedGroup[] = "nogroup";
constexpr int kChildGuardMs = 60000;   // hang guard only

// Runs one test function of this program as kUnprivilegedUser; its output
// and exit code in *output, true when it passed.
bool run_unprivileged(const char *function, QString *output)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=%1").arg(kUnprivilegedUser), QStringLiteral("--regid=%1").arg(kUnprivilegedGroup),
                 QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(), QString::fromLatin1(function)});
    const bool ended = child.waitForFinished(kChildGuardMs);
    if (!ended)
        child.kill();
    child.waitForFinished(kChildGuardMs);
    *output = QString::fromLocal8Bit(child.readAll()) + QStringLiteral("\nexit %1").arg(child.exitCode());
    return ended && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}
}  // namespace

class TestPortAccess : public QObject
{
    Q_OBJECT
private slots:
    void devicePath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("path");
        QTest::newRow("port name") << QStringLiteral("ttyUSB0") << QStringLiteral("/dev/ttyUSB0");
        QTest::newRow("path") << QStringLiteral("/dev/pts/7") << QStringLiteral("/dev/pts/7");
    }
    void devicePath()
    {
        QFETCH(QString, name);
        QFETCH(QString, path);
        QCOMPARE(port_device_path(name), path);
    }

    void text_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QStringList>("parts");
        QTest::newRow("group and user")
            << QStringLiteral("dialout") << QStringLiteral("ana")
            << QStringList{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("group \"dialout\""),
                           QStringLiteral("sudo adduser ana dialout"), QStringLiteral("log out and in again")};
        QTest::newRow("no user name") << QStringLiteral("uucp") << QString()
                                      << QStringList{QStringLiteral("sudo adduser $USER uucp")};
        QTest::newRow("no group") << QString() << QStringLiteral("ana")
                                  << QStringList{QStringLiteral("/dev/ttyUSB0"),
                                                 QStringLiteral("read and write access")};
    }
    void text()
    {
        QFETCH(QString, group);
        QFETCH(QString, user);
        QFETCH(QStringList, parts);
        const QString text = port_permission_text(QStringLiteral("/dev/ttyUSB0"), group, user);
        for (const QString &part : parts)
            QVERIFY2(text.contains(part), qPrintable(text));
    }

    void ownerGroup()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("node"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QCOMPARE(port_owner_group(path), QFileInfo(path).group());
        QVERIFY(!port_owner_group(path).isEmpty());
        QCOMPARE(port_owner_group(dir.filePath(QStringLiteral("missing"))), QString());
    }

    void firstReportOnly()
    {
        const QString a = QStringLiteral("/dev/test-first-a");
        QVERIFY(port_permission_first_report(a));
        QVERIFY(!port_permission_first_report(a));
        QVERIFY(port_permission_first_report(QStringLiteral("/dev/test-first-b")));
    }

    // A port the process may open is no matter of permission.
    void accessibleDeviceIsNotReported()
    {
        PtyUnit unit;
        QVERIFY(unit.ok());
        LogCapture log;
        QVERIFY(!port_report_permission_denied(unit.path()));
        QVERIFY(!log.contains(QStringLiteral("No permission")));
    }

    // Every discovery round tries the port again; the reason is told once.
    void deniedPortIsExplainedOnce()
    {
        if (geteuid() == 0) {
            QString output;
            QVERIFY2(run_unprivileged("deniedPortIsExplainedOnce", &output), qPrintable(output));
            QVERIFY2(output.contains(QStringLiteral("PASS   : TestPortAccess::deniedPortIsExplainedOnce()")),
                     qPrintable(output));
            return;
        }
        PtyUnit unit;
        QVERIFY(unit.ok());
        QVERIFY(::chmod(QFile::encodeName(unit.path()).constData(), 0) == 0);
        LogCapture log;
        for (int round = 0; round < 2; ++round) {
            Uart uart(unit.path());
            UartCfgStruct cfg{115200, 8, 0, 1, 0, 3};
            QCOMPARE(uart.uart_init(&cfg), 0);
            QCOMPARE(uart.uart_open(3, false), -1);
        }
        QCOMPARE(log.count(QStringLiteral("Uart Open failed! port:%1").arg(unit.path())), 2);
        QCOMPARE(log.count(QStringLiteral("No permission to open serial port %1").arg(unit.path())), 1);
        QVERIFY(log.contains(QFileInfo(unit.path()).group()));
    }
};

QTEST_GUILESS_MAIN(TestPortAccess)
#include "test_portaccess.moc"
