// Simulated units reach the program only through the seams of a test build
// (tools/seams): the program of the build tree lists the unit simulator's
// terminal and the simulated 2.4 GHz device; the same program copied into an
// installed layout (its package data beside it) ignores both variables, so a
// station left with them set cannot take simulated units for real ones.
#include <QTemporaryDir>
#include <QtTest>

#include "support/simunit.h"

namespace {
constexpr int kRunGuardMs = 120000;   // hang guard only
const QString kBuiltProgram = QStringLiteral(BREVANT_BUILD_DIR "/brevantse-upgrade");
const QString kInstalledData = QStringLiteral("share/brevantse-headset-upgrade");

// Copies the program into dir/bin with the package's data directory beside it.
QString install_copy(const QString &dir)
{
    const QString bin = dir + "/bin/brevantse-upgrade";
    if (!QDir().mkpath(dir + "/bin") || !QDir().mkpath(dir + '/' + kInstalledData + "/settings")
        || !QFile::copy(kBuiltProgram, bin))
        return QString();
    QFile::setPermissions(bin, QFile::permissions(kBuiltProgram));
    return bin;
}
}  // namespace

class TestCliSeams : public QObject
{
    Q_OBJECT

private slots:
    void simulatedUnitsOnlyOutsideAnInstall_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::newRow("build tree") << false;
        QTest::newRow("installed layout") << true;
    }

    void simulatedUnitsOnlyOutsideAnInstall()
    {
        QFETCH(bool, installed);
        testsupport::SimUnit unit;
        QVERIFY(unit.start("type=k3720-BS,sn=BS000000001"));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString program = installed ? install_copy(dir.path()) : kBuiltProgram;
        QVERIFY(!program.isEmpty());
        QVERIFY(QDir().mkpath(dir.path() + "/app") && QDir().mkpath(dir.path() + "/work"));

        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("BREVANT_EXTRA_PORTS", unit.path());
        env.insert("BREVANT_ONLY_EXTRA_PORTS", "1");
        env.insert("BREVANT_HID_SIM", "app");
        env.insert("BREVANT_APP_DIR", dir.path() + "/app");
        env.insert("HOME", dir.path() + "/home");
        env.insert("XDG_DATA_HOME", dir.path() + "/home/share");
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir.path() + "/work");
        p.start(program, {"list", "--rounds", "2"});
        QVERIFY(p.waitForFinished(kRunGuardMs));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        QFile log(dir.path() + "/work/debuglog.txt");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString logText = QString::fromUtf8(log.readAll());
        if (!installed) {
            QCOMPARE(p.exitCode(), 0);
            QVERIFY2(out.contains(unit.path() + '\t'), qPrintable(out));
            QVERIFY2(out.contains("HID\t"), qPrintable(out));
            return;
        }
        QCOMPARE(p.exitCode(), 1);   // nothing found
        QVERIFY2(!out.contains(unit.path()) && !out.contains("HID\t"), qPrintable(out));
        QVERIFY2(logText.contains("BREVANT_HID_SIM ignored"), qPrintable(logText));
        QCOMPARE(unit.framesReceived(), 0);
    }
};

QTEST_GUILESS_MAIN(TestCliSeams)
#include "test_cli_seams.moc"
