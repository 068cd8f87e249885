#include "app/settingmanage.h"
#include "package/packageswap.h"
#include "support/serverprocess.h"
#include "support/clirun.h"

#include <QDir>
#include <QRandomGenerator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <iostream>
#include <csignal>
#include <memory>
#include <string>

namespace {
constexpr int kKills = 12;
// The update server's signing key unless --key says otherwise.
const char kServerSignKey[] = "local-sign-key";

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

    // A setting reaches the shared file when it is made: a process killed
    // right after switching the language loses nothing.
    void settingReachesTheFileAtOnce()
    {
        const QString app = m_root.path() + "/settings-now";
        qputenv("BREVANT_APP_DIR", app.toLocal8Bit());
        QVERIFY(SettingManage::write_encoded_settings("[Config]\nLanguage=0\n"));
        QProcess holder;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kHolderVar, "1");
        env.insert("BREVANT_APP_DIR", app);
        holder.setProcessEnvironment(env);
        holder.setWorkingDirectory(m_root.path());
        holder.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(holder.waitForStarted(30000));
        QByteArray got;
        holder.write("language 2\n");
        while (!got.contains("ok\n") && holder.waitForReadyRead(30000)) // hang-guard
            got += holder.readAllStandardOutput();
        QVERIFY(got.contains("ok\n"));
        holder.kill();
        QVERIFY(holder.waitForFinished(30000));
        SettingManage::destroy_instance();
        QCOMPARE(SettingManage::get_instance()->settings_get("Config/Language").toInt(), 2);
        SettingManage::destroy_instance();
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

    // An archive tool that needs 8 s (a USB stick, a virus scanner, a busy
    // laptop) still gives a ready package.
    void slowArchiveToolGivesAReadyPackage()
    {
        const QString app = m_root.path() + "/slowtool";
        const QString pkg = m_root.path() + "/pkg-slow";
        QVERIFY(writeMinimalPackage(pkg));
        ServerProcess srv;
        const quint16 port = srv.start(QStringList{"--package", pkg});
        QVERIFY(port);
        qputenv("BREVANT_APP_DIR", app.toLocal8Bit());
        QVERIFY(SettingManage::write_encoded_settings(
            QString("[Config]\nNet=1\nInlandNet=http://127.0.0.1:%1\nRequestTimeoutMs=2000\n").arg(port)));
        const QString bin = m_root.path() + "/slow-bin";
        QDir().mkpath(bin);
        QFile tool(bin + "/unzip");
        QVERIFY(tool.open(QIODevice::WriteOnly));
        tool.write("#!/bin/sh\n/bin/sleep 8\nexec /usr/bin/unzip \"$@\"\n");
        tool.close();
        QVERIFY(tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        const testsupport::CliRun r = testsupport::runCli(
            {"download", "--kind", "0", "--sn", "SLOW-1"}, m_root.path(),
            {{"BREVANT_APP_DIR", app}, {"PATH", bin + ":" + qEnvironmentVariable("PATH")}}, {}, 120000);
        QCOMPARE(r.rawOut, QByteArray("0\n"));
        QCOMPARE(r.exitCode, 0);
        QVERIFY(QFile::exists(app + "/Upgrade/Upgrade_pack/K3720_upg.ini"));
    }

    // download killed again and again, in the middle of its download or at
    // random: the next run sweeps what they left, and nothing but the
    // package stays in the download directory.
    void killedDownloadsLeaveOnlyThePackage()
    {
        const QString app = m_root.path() + "/killed";
        const QString pkg = m_root.path() + "/pkg-killed";
        QVERIFY(writeMinimalPackage(pkg));
        ServerProcess srv;
        // Each answer a while late: the runs are killed inside their requests.
        const quint16 port = srv.start(QStringList{"--package", pkg, "--delay-ms", "200"});
        QVERIFY(port);
        qputenv("BREVANT_APP_DIR", app.toLocal8Bit());
        QVERIFY(SettingManage::write_encoded_settings(
            QString("[Config]\nNet=1\nInlandNet=http://127.0.0.1:%1\nRequestTimeoutMs=5000\n").arg(port)));
        const QString up = app + "/Upgrade";
        const auto partsLeft = [&up] {
            return QDir(up).entryList({"*.part-*"}, QDir::Files | QDir::Hidden);
        };
        for (int i = 0; i < kKills; ++i) {
            // Every package downloaded anew.
            QFile::remove(up + "/Upgrade_pack.zip");
            std::unique_ptr<QProcess> p = testsupport::startCli({"download", "--kind", "0", "--sn", "KILL-1"},
                                                                m_root.path(), {{"BREVANT_APP_DIR", app}});
            QVERIFY(p->waitForStarted(30000));
            if (i % 2 == 0) {
                // Once its download has begun: a part of its own appeared.
                const QStringList before = partsLeft();
                QVERIFY(QTest::qWaitFor(
                    [&] {
                        const QStringList now = partsLeft();
                        return std::any_of(now.cbegin(), now.cend(),
                                           [&before](const QString &name) { return !before.contains(name); })
                            || p->state() == QProcess::NotRunning;
                    },
                    30000));
            } else {
                QTest::qWait(QRandomGenerator::global()->bounded(1200));
            }
            // QProcess::kill is SIGKILL on Unix and TerminateProcess on
            // Windows: no chance to tidy up either way.
            if (p->state() == QProcess::Running)
                p->kill();
            p->waitForFinished(30000);
        }
        QFile::remove(up + "/Upgrade_pack.zip");
        const Run clean = run_cli(app, {"download", "--kind", "0", "--sn", "KILL-1"});
        QCOMPARE(clean.exitCode, 0);
        QCOMPARE(QDir(up).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"Upgrade_pack", "Upgrade_pack.zip"}));
        QCOMPARE(QDir(app).entryList({".Upgrade*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    }

    // Commands that run one after another (or beside each other) on one
    // directory append to the shared log: none wipes another's lines.
    void secondCommandKeepsTheLog()
    {
        const QString dir = m_root.path() + "/sharedlog";
        QDir().mkpath(dir);
        const QString app = dir + "/app";
        const QString pkg = m_root.path() + "/pkg-log";
        QVERIFY(writeMinimalPackage(pkg));
        ServerProcess srv;
        const quint16 port = srv.start(QStringList{"--package", pkg});
        QVERIFY(port);
        qputenv("BREVANT_APP_DIR", app.toLocal8Bit());
        QVERIFY(SettingManage::write_encoded_settings(
            QString("[Config]\nNet=1\nInlandNet=http://127.0.0.1:%1\nRequestTimeoutMs=2000\n").arg(port)));
        const testsupport::CliEnv env{{"BREVANT_APP_DIR", app}};
        QCOMPARE(testsupport::runCli({"download", "--kind", "0", "--sn", "LOG-1"}, dir, env).exitCode, 0);
        testsupport::runCli({"history"}, dir, env);
        testsupport::runCli({"list", "--rounds", "1"}, dir, {{"BREVANT_APP_DIR", app}, {"BREVANT_EXTRA_PORTS", ""},
                                                            {"BREVANT_ONLY_EXTRA_PORTS", "1"}});
        QFile log(dir + "/debuglog.txt");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QVERIFY(text.contains("sendJson: "));
        QVERIFY(!text.contains('\0'));
        QVERIFY(text.endsWith('\n'));
        // The key the server handed out is not in the log in clear.
        QVERIFY(!text.contains(kServerSignKey));
    }

    // The server zips a package directory into a temporary directory of its
    // own; ended by SIGTERM (as the demo ends it), it removes that directory.
    void serverRemovesItsPackageFolder()
    {
        const QString tmp = m_root.path() + "/server-tmp";
        QDir().mkpath(tmp);
        const QString pkg = m_root.path() + "/pkg-server";
        QVERIFY(writeMinimalPackage(pkg));
        QProcess server;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", tmp);
        server.setProcessEnvironment(env);
        server.start(QStringLiteral(BREVANT_BUILD_DIR "/brevantse-updateserver"), {"--port", "0", "--package", pkg});
        QVERIFY(server.waitForStarted(30000));
        QByteArray out;
        while (!out.contains("PORT ") && server.waitForReadyRead(30000))
            out += server.readAllStandardOutput();
        QVERIFY(out.contains("PORT "));
        QCOMPARE(QDir(tmp).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
        server.terminate();
        QVERIFY(server.waitForFinished(30000));
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(QDir(tmp).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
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
