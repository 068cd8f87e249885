#include "app/settingmanage.h"
#include "net/mynetwork.h"
#include "package/packageswap.h"
#include "package/upgvermanage.h"
#include "support/serverprocess.h"
#include "support/logcapture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>

#include <memory>

namespace {
// Hang-guard for one client run; every request has a time limit of its own.
constexpr unsigned long kRunGuardMs = 120000;
constexpr int kShortTimeoutMs = 1500;

void write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

QStringList tree(const QString &root)
{
    QStringList names;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(root).relativeFilePath(it.next());
    names.sort();
    return names;
}

// Runs one client to its end and returns every result it reported.
QList<int> run_client(int kind, const QString &sn = "SN-0001")
{
    MyNetwork client;
    client.init(sn, kind);
    QList<int> results;
    QObject::connect(&client, &MyNetwork::signal_on_download_result, &client,
                     [&results](int code) { results << code; }, Qt::DirectConnection);
    client.set_error_flag(false);
    client.start();
    if (!client.wait(kRunGuardMs))
        results << -100;
    return results;
}
} // namespace

class TestMyNetwork : public QObject
{
    Q_OBJECT
    QTemporaryDir m_root;
    QString m_app;
    QString m_package;     // a directory with Upgrade_pack/ and its version file
    QString m_localZip;    // that directory as an archive on this machine
    QString m_climbZip;
    int m_case = 0;

    QString A() const { return m_app; }

    void use_settings(const QString &extra, quint16 port, int net = 0)
    {
        SettingManage::destroy_instance();
        QVERIFY(SettingManage::write_encoded_settings(
            QString("[Config]\nNet=%1\nTestNet=http://127.0.0.1:%2\nRequestTimeoutMs=%3\n%4")
                .arg(net)
                .arg(port)
                .arg(kShortTimeoutMs)
                .arg(extra)));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_package = m_root.path() + "/pkg";
        write_file(m_package + "/Upgrade_pack/K3720_upg.ini",
                   "[upgrade]\nlist=H1\n[H1]\nBS_MCU_APP=V2.0.0.1\nPU_MCU_APP=V2.0.0.2\n");
        write_file(m_package + "/Upgrade_pack/MASTER_HEADSET/H1/MCU/app.bin", "mcu");
        // An archive that climbs out of its target next to a normal entry.
        m_climbZip = QString(BREVANT_TEST_SOURCE_DIR "/../package/fixtures/climb.zip");
        QVERIFY(QFile::exists(m_climbZip));
        // The same package as a local archive, for an address that names a file.
        m_localZip = m_root.path() + "/local.zip";
        QProcess zip;
        zip.setWorkingDirectory(m_package);
        zip.start("zip", {"-q", "-r", m_localZip, "."});
        QVERIFY(zip.waitForFinished(60000) && zip.exitCode() == 0);
    }

    // Every test case gets a fresh application directory.
    void init()
    {
        m_app = m_root.path() + QString("/app%1").arg(++m_case);
        QVERIFY(QDir().mkpath(m_app));
        qputenv("BREVANT_APP_DIR", m_app.toLocal8Bit());
        SettingManage::destroy_instance();
        UpgVerManage::destroy_instance();
    }

    void cleanupTestCase()
    {
        SettingManage::destroy_instance();
        UpgVerManage::destroy_instance();
    }

    void freshDownloadThenPresent()
    {
        ServerProcess server;
        const quint16 port = server.start({"--package", m_package, "--expect-sn", "SN-0001"});
        QVERIFY(port);
        use_settings("", port);
        // The store is in use before the package arrives; it must pick the
        // new version file up.
        QCOMPARE(UpgVerManage::get_instance()->get_mcu_ver("H1", 0), QString());

        QCOMPARE(run_client(MyNetwork::KindHeadset), QList<int>{0});
        QCOMPARE(server.calls(), QStringList({"GET /api/v1/sign/getSignKey",
                                              "POST /api/v1/upgrade/checkUpgrade",
                                              "POST /api/v1/upgrade/getDownloadUrl",
                                              "GET /files/Upgrade_pack.zip"}));
        QVERIFY(QFile::exists(A() + "/Upgrade/Upgrade_pack.zip"));
        QVERIFY(QFile::exists(UpgVerManage::get_instance()->get_internal_upg_config_path()));
        QCOMPARE(UpgVerManage::get_instance()->get_mcu_ver("H1", 0), QString("V2.0.0.1"));
        QCOMPARE(UpgVerManage::get_instance()->get_mcu_ver("H1", 1), QString("V2.0.0.2"));
        QCOMPARE(UpgVerManage::get_instance()->get_internal_upg_mcu_file("H1", 0),
                 A() + "/Upgrade/Upgrade_pack//MASTER_HEADSET/H1/MCU/app.bin");
        // Nothing but the archive and the package beside each other.
        QCOMPARE(QDir(A() + "/Upgrade").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({"Upgrade_pack", "Upgrade_pack.zip"}));

        // Second run: the archive is there, no download.
        QCOMPARE(run_client(MyNetwork::KindHeadset), QList<int>{0});
        QCOMPARE(server.calls().mid(4), QStringList({"GET /api/v1/sign/getSignKey",
                                                     "POST /api/v1/upgrade/checkUpgrade",
                                                     "POST /api/v1/upgrade/getDownloadUrl"}));
    }

    void localUpgradeSendsNothing()
    {
        ServerProcess server;
        const quint16 port = server.start({"--package", m_package});
        QVERIFY(port);
        use_settings("LocalUpgrade=1\n", port);
        QCOMPARE(run_client(MyNetwork::KindHeadset), QList<int>{0});
        QCOMPARE(server.calls(), QStringList());
    }

    void failures_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<int>("net");
        QTest::addColumn<int>("result");
        QTest::newRow("no package offered") << QStringList{"--mode", "no-package"} << "" << 0 << 2;
        QTest::newRow("unparsable reply") << QStringList{"--mode", "garbage"} << "" << 0 << 1;
        QTest::newRow("HTTP error") << QStringList{"--mode", "fail"} << "" << 0 << 1;
        QTest::newRow("refused signature") << QStringList{"--verify-key", "another-key"} << "" << 0 << 1;
        QTest::newRow("wrong serial") << QStringList{"--expect-sn", "OTHER"} << "" << 0 << 1;
        QTest::newRow("server never answers") << QStringList{"--mode", "hang"} << "" << 0 << 1;
        QTest::newRow("server answers far too late") << QStringList{"--delay-ms", "600000"} << "" << 0 << 1;
        QTest::newRow("Config/Net 5") << QStringList{} << "" << 5 << 1;
        QTest::newRow("download fails") << QStringList{"--mode", "download-fail"} << "" << 0 << 1;
        QTest::newRow("no address for a missing fileUrl")
            << QStringList{"--mode", "no-file-url"} << "" << 0 << 1;
        // The download address comes from the server: never a local file
        // (this one would never end) nor another scheme.
        QTest::newRow("file address") << QStringList{"--file-url", "file:///dev/zero"} << "" << 0 << 1;
        QTest::newRow("file address of a sound package")
            << QStringList{"--file-url", "file://@LOCALZIP@"} << "" << 0 << 1;
        QTest::newRow("ftp address") << QStringList{"--file-url", "ftp://127.0.0.1/Upgrade_pack.zip"} << "" << 0 << 1;
        QTest::newRow("address without host") << QStringList{"--file-url", "http:/?x"} << "" << 0 << 1;
        // Limits: an archive beyond its size, announced or not, and an API
        // reply far beyond any real one.
        QTest::newRow("archive larger than the limit, announced")
            << QStringList{} << "MaxDownloadBytes=100\n" << 0 << 1;
        QTest::newRow("archive larger than the limit, not announced")
            << QStringList{"--no-length"} << "MaxDownloadBytes=100\n" << 0 << 1;
        // The handed key is the built-in one, so that a refused sign-key
        // reply alone does not already fail the signed requests.
        QTest::newRow("reply larger than the limit")
            << QStringList{"--pad-reply", "1100000", "--key", MyNetwork::default_sign_key()} << "" << 0 << 1;
    }
    void failures()
    {
        QFETCH(QStringList, options);
        options.replaceInStrings(QStringLiteral("@LOCALZIP@"), m_localZip);
        QFETCH(QString, settings);
        QFETCH(int, net);
        ServerProcess server;
        const quint16 port = server.start(QStringList{"--package", m_package} + options);
        QVERIFY(port);
        use_settings(settings, port, net);
        QTEST(run_client(MyNetwork::KindHeadset).value(0, -1), "result");
        // Exactly one result, and never a half package or a stale archive.
        QVERIFY(!QFile::exists(A() + "/Upgrade/Upgrade_pack.zip"));
        QVERIFY(!QFile::exists(A() + "/Upgrade/Upgrade_pack"));
        QStringList left = tree(A() + "/Upgrade");
        QCOMPARE(left, QStringList());
    }

    // A client whose card goes away is aborted: a request that would wait
    // for its whole time limit ends at once, with one failure result.
    void abortEndsAWaitingRun()
    {
        ServerProcess server;
        const quint16 port = server.start({"--mode", "hang"});
        QVERIFY(port);
        // A time limit far beyond the hang guard: only the abort ends the wait.
        SettingManage::destroy_instance();
        QVERIFY(SettingManage::write_encoded_settings(
            QString("[Config]\nNet=0\nTestNet=http://127.0.0.1:%1\nRequestTimeoutMs=600000\n").arg(port)));
        MyNetwork client;
        client.init("SN-0001", MyNetwork::KindHeadset);
        QList<int> results;
        std::mutex lock;
        QObject::connect(&client, &MyNetwork::signal_on_download_result, &client, [&](int code) {
            std::lock_guard<std::mutex> guard(lock);
            results << code;
        }, Qt::DirectConnection);
        client.start();
        QTRY_VERIFY_WITH_TIMEOUT(!server.calls().isEmpty(), 30000);
        client.abort();
        QVERIFY(client.wait(kRunGuardMs));
        std::lock_guard<std::mutex> guard(lock);
        QCOMPARE(results, QList<int>{1});
    }

    void exactlyOneResult()
    {
        ServerProcess server;
        const quint16 port = server.start({"--mode", "garbage"});
        QVERIFY(port);
        use_settings("", port);
        QCOMPARE(run_client(MyNetwork::KindRtx), QList<int>{1});
    }

    void packageCodeSentWithoutSpaces()
    {
        ServerProcess server;
        const quint16 port = server.start({"--package", m_package, "--offer-code", " K 37 20-Rtx ",
                                           "--version-value", "9"});
        QVERIFY(port);
        use_settings("", port);
        QCOMPARE(run_client(MyNetwork::KindRtx), QList<int>{0});
        const QList<QByteArray> requests = server.requests();
        QCOMPARE(requests.size(), 4);
        QVERIFY2(requests[1].contains("\"packageCode\":\"K3720-Rtx\",\"versionValue\":0"), requests[1]);
        QVERIFY2(requests[2].contains("\"packageCode\":\"K3720-Rtx\",\"versionValue\":9"), requests[2]);
    }

    void versionReplyWithoutFileUrlIsAddressReply()
    {
        ServerProcess server;
        const quint16 port = server.start({"--package", m_package, "--mode", "no-file-url"});
        QVERIFY(port);
        use_settings("", port);
        write_file(A() + "/Upgrade/Upgrade_pack_2.4G.zip", "present");
        QCOMPARE(run_client(MyNetwork::Kind24G), QList<int>{0});
        QCOMPARE(server.calls(), QStringList({"GET /api/v1/sign/getSignKey",
                                              "POST /api/v1/upgrade/checkUpgrade"}));
    }

    void climbingArchiveWritesNothingOutside()
    {
        ServerProcess server;
        const quint16 port = server.start({"--package", m_climbZip});
        QVERIFY(port);
        use_settings("", port);
        QCOMPARE(run_client(MyNetwork::KindHeadset), QList<int>{1});
        // Upgrade.lock: the download directory's lock, beside it.
        QCOMPARE(tree(A()), QStringList({"Upgrade", "Upgrade.lock", "settings", "settings/azM3NDAuaW5p",
                                         QString("settings/tmp-%1").arg(QCoreApplication::applicationPid())}));
        QCOMPARE(QDir(m_root.path()).entryList(QStringList{"climbed*"}), QStringList());
    }

    // The headset and RTX kinds share one archive: two clients at once must
    // not both download and unpack it.
    void sharedArchiveDownloadedOnce()
    {
        ServerProcess server;
        const quint16 port = server.start({"--package", m_package, "--delay-ms", "200"});
        QVERIFY(port);
        use_settings("", port);
        MyNetwork a, b;
        a.init("SN-A", MyNetwork::KindHeadset);
        b.init("SN-B", MyNetwork::KindRtx);
        QList<int> ra, rb;
        connect(&a, &MyNetwork::signal_on_download_result, &a, [&ra](int c) { ra << c; }, Qt::DirectConnection);
        connect(&b, &MyNetwork::signal_on_download_result, &b, [&rb](int c) { rb << c; }, Qt::DirectConnection);
        a.start();
        b.start();
        QVERIFY(a.wait(kRunGuardMs));
        QVERIFY(b.wait(kRunGuardMs));
        QCOMPARE(ra, QList<int>{0});
        QCOMPARE(rb, QList<int>{0});
        QCOMPARE(server.calls().count("GET /files/Upgrade_pack.zip"), 1);
        QCOMPARE(UpgVerManage::get_instance()->get_mcu_ver("H1", 0), QString("V2.0.0.1"));
    }

    void tlsDownload_data()
    {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<int>("result");
        QTest::newRow("certificate checked") << "" << 1;
        QTest::newRow("check turned off on purpose") << "DisableTlsVerify=1\n" << 0;
    }
    void tlsDownload()
    {
        QFETCH(QString, settings);
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS library");
        const QString fixtures = BREVANT_TEST_SOURCE_DIR "/fixtures/";
        ServerProcess server;
        const quint16 port = server.start({"--package", m_package, "--tls-cert", fixtures + "selfsigned.crt",
                                           "--tls-key", fixtures + "selfsigned.key"});
        QVERIFY(port);
        QVERIFY(server.tlsPort());
        use_settings(settings, port);
        QTEST(run_client(MyNetwork::KindHeadset).value(0, -1), "result");
        QFETCH(int, result);
        QCOMPARE(QFile::exists(A() + "/Upgrade/Upgrade_pack.zip"), result == 0);
    }

    // A package swap that stopped half-way (a crash after the old tree went
    // aside): the next check does not call that package ready but rolls the
    // swap back, downloads and ends with the server's whole package.
    void crashedSwapIsNotReady()
    {
        ServerProcess server;
        const quint16 port = server.start({"--package", m_package});
        QVERIFY(port);
        use_settings("", port);
        const QString up = A() + "/Upgrade/";
        write_file(up + "Upgrade_pack/K3720_upg.ini", "[upgrade]\nlist=OLD\n");
        write_file(up + "Upgrade_pack.zip", "old archive");
        const QString work = A() + "/.Upgrade.swap-CRASH1";
        write_file(work + "/new/Upgrade_pack/K3720_upg.ini", "[upgrade]\nlist=HALF\n");
        // Steps: mark, sync, plan, old aside: the crash comes before the new tree is in.
        QVERIFY(!package_swap_in(work + "/new", up, work + "/old", PackageRename(),
                                 [](int step) { return step == 4; }));
        QVERIFY(!QFile::exists(up + "Upgrade_pack"));

        QCOMPARE(run_client(MyNetwork::KindHeadset), QList<int>{0});
        QCOMPARE(server.calls().count("GET /files/Upgrade_pack.zip"), 1);
        QCOMPARE(UpgVerManage::get_instance()->get_mcu_ver("H1", 0), QString("V2.0.0.1"));
        QCOMPARE(QDir(A()).entryList({".Upgrade.*"}, QDir::AllEntries | QDir::Hidden), QStringList());
        QCOMPARE(tree(up + "Upgrade_pack"), QStringList({"K3720_upg.ini", "MASTER_HEADSET", "MASTER_HEADSET/H1",
                                                         "MASTER_HEADSET/H1/MCU", "MASTER_HEADSET/H1/MCU/app.bin"}));
    }

    // A long reply is taken but the log keeps only a bounded part of it.
    void longReplyLoggedShort()
    {
        ServerProcess server;
        const quint16 port = server.start({"--package", m_package, "--pad-reply", "600000"});
        QVERIFY(port);
        use_settings("", port);
        QList<int> results;
        int longest = 0;
        {
            testsupport::LogCapture log;
            results = run_client(MyNetwork::KindHeadset);
            for (const QString &line : log.lines())
                longest = qMax(longest, line.size());
        }
        QCOMPARE(results, QList<int>{0});
        QVERIFY2(longest < 16 * 1024, qPrintable(QString::number(longest)));
    }

    // A server reached over https hands out only https download addresses:
    // a plain http one would carry the archive unprotected.
    void noDowngradeFromHttpsServer_data()
    {
        QTest::addColumn<bool>("plainAddress");
        QTest::addColumn<int>("result");
        QTest::newRow("https address") << false << 0;
        QTest::newRow("plain http address") << true << 1;
    }
    void noDowngradeFromHttpsServer()
    {
        QFETCH(bool, plainAddress);
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS library");
        const QString fixtures = BREVANT_TEST_SOURCE_DIR "/fixtures/";
        ServerProcess plain;
        const quint16 plainPort = plain.start({"--package", m_package});
        QVERIFY(plainPort);
        QStringList options{"--package", m_package, "--tls-cert", fixtures + "selfsigned.crt",
                            "--tls-key", fixtures + "selfsigned.key", "--tls-api"};
        if (plainAddress)
            options << "--file-url" << QString("http://127.0.0.1:%1/files/Upgrade_pack.zip").arg(plainPort);
        ServerProcess server;
        QVERIFY(server.start(options));
        QVERIFY(server.tlsPort());
        // The test's certificate is trusted, so the API itself is reachable.
        const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = saved;
        QFile crt(fixtures + "selfsigned.crt");
        QVERIFY(crt.open(QIODevice::ReadOnly));
        trusting.setCaCertificates(saved.caCertificates() << QSslCertificate(&crt, QSsl::Pem));
        QSslConfiguration::setDefaultConfiguration(trusting);
        SettingManage::destroy_instance();
        QVERIFY(SettingManage::write_encoded_settings(
            QString("[Config]\nNet=0\nTestNet=https://127.0.0.1:%1\nRequestTimeoutMs=%2\n")
                .arg(server.tlsPort())
                .arg(kShortTimeoutMs * 4)));
        const QList<int> results = run_client(MyNetwork::KindHeadset);
        QSslConfiguration::setDefaultConfiguration(saved);
        QFETCH(int, result);
        QCOMPARE(results, QList<int>{result});
        QCOMPARE(QFile::exists(A() + "/Upgrade/Upgrade_pack.zip"), result == 0);
        QCOMPARE(plain.calls(), QStringList());
    }

    // A client that failed clears nothing on disk and a retry downloads.
    void retryAfterFailedDownload()
    {
        ServerProcess broken;
        quint16 port = broken.start({"--package", m_package, "--mode", "download-fail"});
        QVERIFY(port);
        use_settings("", port);
        QCOMPARE(run_client(MyNetwork::KindHeadset), QList<int>{1});
        broken.stop();
        ServerProcess good;
        port = good.start({"--package", m_package});
        QVERIFY(port);
        use_settings("", port);
        QCOMPARE(run_client(MyNetwork::KindHeadset), QList<int>{0});
        QCOMPARE(good.calls().count("GET /files/Upgrade_pack.zip"), 1);
    }
};

QTEST_GUILESS_MAIN(TestMyNetwork)
#include "test_mynetwork.moc"
