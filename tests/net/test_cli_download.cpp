#include "app/settingmanage.h"
#include "package/packageswap.h"
#include "support/serverprocess.h"
#include "support/clirun.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <iostream>
#include <string>

namespace {
// A second process that keeps the settings open, as the program does: it
// answers "ready" and then takes "language N" (answered "ok") and "exit" on
// standard input.
const char kHolderVar[] = "BREVANT_SETTINGS_HOLDER";

int run_settings_holder()
{
    SettingManage *store = SettingManage::get_instance();
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("language ", 0) == 0) {
            store->settings_set(QStringLiteral("Config/Language"), std::stoi(line.substr(9)));
            std::cout << "ok" << std::endl;
        } else if (line == "exit") {
            break;
        }
    }
    SettingManage::destroy_instance();
    return 0;
}
} // namespace

// A package tree the test server can hand out: one version file.
static bool writeMinimalPackage(const QString &pkg)
{
    QDir().mkpath(pkg + "/Upgrade_pack");
    QFile ini(pkg + "/Upgrade_pack/K3720_upg.ini");
    return ini.open(QIODevice::WriteOnly) && ini.write("[upgrade]\nlist=H1\n") > 0;
}

class TestCliDownload : public QObject
{
    Q_OBJECT
    QTemporaryDir m_root;

    struct Run
    {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };

    Run run_cli(const QString &app, const QStringList &args)
    {
        // -v: the checks look for the client's log lines on standard error.
        const testsupport::CliRun run =
            testsupport::runCli(QStringList{"-v"} + args, m_root.path(), {{"BREVANT_APP_DIR", app}}, {}, 120000); // hang-guard
        return Run{run.exitCode, run.rawOut, run.err.toLocal8Bit()};
    }

private slots:
    void initTestCase() { QVERIFY(m_root.isValid()); }

    void results_data()
    {
        QTest::addColumn<QStringList>("server");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("package ready") << QStringList{} << QByteArray("0\n") << 0;
        QTest::newRow("no package") << QStringList{"--mode", "no-package"} << QByteArray("2\n") << 3;
        QTest::newRow("failure") << QStringList{"--mode", "fail"} << QByteArray("1\n") << 1;
    }
    void results()
    {
        QFETCH(QStringList, server);
        static int n = 0;
        const QString app = m_root.path() + QString("/app%1").arg(++n);
        const QString pkg = m_root.path() + "/pkg";
        QVERIFY(writeMinimalPackage(pkg));

        ServerProcess srv;
        const quint16 port = srv.start(QStringList{"--package", pkg, "--expect-sn", "CLI-SN"} + server);
        QVERIFY(port);
        qputenv("BREVANT_APP_DIR", app.toLocal8Bit());
        QVERIFY(SettingManage::write_encoded_settings(
            QString("[Config]\nNet=1\nInlandNet=http://127.0.0.1:%1\nRequestTimeoutMs=2000\n").arg(port)));

        const Run r = run_cli(app, {"download", "--kind", "0", "--sn", "CLI-SN"});
        QTEST(r.out, "out");
        QTEST(r.exitCode, "exitCode");
        // The log goes to standard error and to the log file, not to stdout.
        QVERIFY(r.err.contains("sendJson: "));
        QFile log(m_root.path() + "/debuglog.txt");
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("sendJson: "));
        // The settings working copy does not outlive the program.
        QVERIFY(QDir(app + "/settings").entryList({"tmp*"}, QDir::Files | QDir::Hidden).isEmpty());
    }

    // A process holds the settings open and switches the language while
    // command-line runs on the same directory read them, start and end; then
    // that process exits. No setting may be lost: not the language, and not
    // the server address the runs need.
    void settingsSurviveCommandLineRuns()
    {
        const QString app = m_root.path() + "/shared";
        const QString pkg = m_root.path() + "/pkg2";
        QVERIFY(writeMinimalPackage(pkg));
        ServerProcess srv;
        const quint16 port = srv.start(QStringList{"--package", pkg});
        QVERIFY(port);
        qputenv("BREVANT_APP_DIR", app.toLocal8Bit());
        QVERIFY(SettingManage::write_encoded_settings(
            QString("[Config]\nNet=1\nInlandNet=http://127.0.0.1:%1\nRequestTimeoutMs=2000\nLanguage=0\n").arg(port)));

        QProcess holder;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kHolderVar, "1");
        env.insert("BREVANT_APP_DIR", app);
        holder.setProcessEnvironment(env);
        holder.setWorkingDirectory(m_root.path());
        holder.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(holder.waitForStarted(30000));
        auto say = [&holder](const QByteArray &line, const QByteArray &answer) {
            holder.write(line + "\n");
            QByteArray got;
            while (!got.contains(answer + "\n") && holder.waitForReadyRead(30000)) // hang-guard
                got += holder.readAllStandardOutput();
            return got.contains(answer + "\n");
        };
        QVERIFY(say(QByteArray(), "ready"));
        QVERIFY(say("language 1", "ok")); // the user switches the language
        QCOMPARE(run_cli(app, {"download", "--kind", "0", "--sn", "SN-1"}).exitCode, 0);
        QVERIFY(say("language 2", "ok")); // and switches again
        QCOMPARE(run_cli(app, {"download", "--kind", "0", "--sn", "SN-2"}).exitCode, 0);
        holder.write("exit\n");
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(holder.exitCode(), 0);

        const QString text = SettingManage::read_encoded_settings();
        QVERIFY2(text.contains("Language=2"), qPrintable(text));
        QVERIFY2(text.contains(QString("InlandNet=http://127.0.0.1:%1").arg(port)), qPrintable(text));
        QVERIFY2(text.contains("Net=1"), qPrintable(text));
        // A later run still finds its server, and no working copy is left.
        QCOMPARE(run_cli(app, {"download", "--kind", "0", "--sn", "SN-3"}).exitCode, 0);
        QVERIFY(QDir(app + "/settings").entryList({"tmp*"}, QDir::Files | QDir::Hidden).isEmpty());
        qunsetenv("BREVANT_APP_DIR");
    }

    // A command-line start makes a package swap that a crash cut short whole
    // again before any command looks at the package.
    void startRecoversAnInterruptedSwap()
    {
        const QString app = m_root.path() + "/crashed";
        const QString up = app + "/Upgrade/";
        QDir().mkpath(up + "Upgrade_pack");
        QDir().mkpath(app + "/.Upgrade.swap-CRASH1/new/Upgrade_pack");
        QFile old(up + "Upgrade_pack/K3720_upg.ini");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        QFile fresh(app + "/.Upgrade.swap-CRASH1/new/Upgrade_pack/K3720_upg.ini");
        QVERIFY(fresh.open(QIODevice::WriteOnly));
        fresh.write("new");
        fresh.close();
        // Stopped after the old tree went aside (marks, sync, plan, aside).
        QVERIFY(!package_swap_in(app + "/.Upgrade.swap-CRASH1/new", up, app + "/.Upgrade.swap-CRASH1/old",
                                 PackageRename(), [](int step) { return step == 4; }));
        QVERIFY(!QFile::exists(up + "Upgrade_pack"));

        QCOMPARE(run_cli(app, {"history"}).exitCode, 0);
        QFile back(up + "Upgrade_pack/K3720_upg.ini");
        QVERIFY(back.open(QIODevice::ReadOnly));
        QCOMPARE(back.readAll(), QByteArray("old"));
        QCOMPARE(QDir(app).entryList({".Upgrade.*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    }

    void usage()
    {
        QCOMPARE(run_cli(m_root.path(), {"download", "--kind", "9"}).exitCode, 2);
        QCOMPARE(run_cli(m_root.path(), {"no-such-command"}).exitCode, 2);
        const Run help = run_cli(m_root.path(), {"--help"});
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.contains("download"));
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (!qEnvironmentVariableIsEmpty(kHolderVar))
        return run_settings_holder();
    TestCliDownload tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "test_cli_download.moc"
