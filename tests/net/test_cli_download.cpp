#include "app/settingmanage.h"
#include "serverprocess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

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
        QProcess cli;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("BREVANT_APP_DIR", app);
        cli.setProcessEnvironment(env);
        cli.setWorkingDirectory(m_root.path());
        cli.start(BREVANT_BUILD_DIR "/brevantse-upgrade", args);
        Run r;
        if (!cli.waitForFinished(120000)) // hang-guard
            return r;
        r.exitCode = cli.exitCode();
        r.out = cli.readAllStandardOutput();
        r.err = cli.readAllStandardError();
        return r;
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
        QDir().mkpath(pkg + "/Upgrade_pack");
        QFile ini(pkg + "/Upgrade_pack/K3720_upg.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[upgrade]\nlist=H1\n");
        ini.close();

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

    // This process holds the settings open with a changed language while
    // command-line runs on the same directory read them, start and end; then
    // this process ends its store. No setting may be lost: not the language,
    // and not the server address a run needs.
    void settingsSurviveCommandLineRuns()
    {
        const QString app = m_root.path() + "/shared";
        const QString pkg = m_root.path() + "/pkg2";
        QDir().mkpath(pkg + "/Upgrade_pack");
        QFile ini(pkg + "/Upgrade_pack/K3720_upg.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[upgrade]\nlist=H1\n");
        ini.close();
        ServerProcess srv;
        const quint16 port = srv.start(QStringList{"--package", pkg});
        QVERIFY(port);
        qputenv("BREVANT_APP_DIR", app.toLocal8Bit());
        SettingManage::destroy_instance();
        QVERIFY(SettingManage::write_encoded_settings(
            QString("[Config]\nNet=1\nInlandNet=http://127.0.0.1:%1\nRequestTimeoutMs=2000\nLanguage=0\n").arg(port)));

        SettingManage *store = SettingManage::get_instance();
        store->settings_set("Config/Language", 1); // the user switches the language
        const Run first = run_cli(app, {"download", "--kind", "0", "--sn", "SN-1"});
        QCOMPARE(first.exitCode, 0);
        // The run left this process's working copy alone.
        QVERIFY(QFile::exists(SettingManage::working_copy_path()));
        store->settings_set("Config/Language", 2); // and switches again
        const Run second = run_cli(app, {"download", "--kind", "0", "--sn", "SN-2"});
        QCOMPARE(second.exitCode, 0);
        SettingManage::destroy_instance();

        const QString text = SettingManage::read_encoded_settings();
        QVERIFY2(text.contains("Language=2"), qPrintable(text));
        QVERIFY2(text.contains(QString("InlandNet=http://127.0.0.1:%1").arg(port)), qPrintable(text));
        QVERIFY2(text.contains("Net=1"), qPrintable(text));
        // A later run still finds its server.
        QCOMPARE(run_cli(app, {"download", "--kind", "0", "--sn", "SN-3"}).exitCode, 0);
        QVERIFY(QDir(app + "/settings").entryList({"tmp*"}, QDir::Files | QDir::Hidden).isEmpty());
        qunsetenv("BREVANT_APP_DIR");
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

QTEST_GUILESS_MAIN(TestCliDownload)
#include "test_cli_download.moc"
