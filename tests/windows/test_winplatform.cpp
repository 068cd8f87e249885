// The Windows branches of the program, run by a Windows build: the archive
// tool tool/7z/7z.exe, COM port names, the download-directory lock
// (LockFileEx) and the single-instance guard between two Windows processes,
// and where the program keeps its files.
//
// The program re-runs itself for the second process: "--hold-lock PATH"
// takes the directory lock exclusively, "--single" takes the single-instance
// guard; each says "held" on standard output and keeps it until its standard
// input closes or it is killed.
#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <thread>
#include <windows.h>

#include "app/appdir.h"
#include "app/mysingleapp.h"
#include "app/quitsignal.h"
#include "app/settingmanage.h"
#include "history/upgradehistory.h"
#include "package/myzip.h"
#include "package/upgradedirlock.h"
#include "transport/portlist.h"
#include "transport/serialport.h"

namespace {
constexpr int kChildStartMs = 60000;  // hang guards only: Wine starts a process slowly
constexpr int kChildReplyMs = 60000;
constexpr int kToolMs = 120000;
const char kHeld[] = "held";

bool write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The second process: holds what it was asked to and reports it.
int hold_and_wait(const QStringList &args)
{
    std::unique_ptr<UpgradeDirLock> lock;
    if (args.value(1) == QLatin1String("--hold-lock")) {
        lock = std::make_unique<UpgradeDirLock>(UpgradeDirLock::Exclusive, 0, nullptr, args.value(2));
        if (!lock->owns())
            return 3;
    } else if (MySingleApp::get_instance()->isAppAlreadyRunning()) {
        return 4;
    } else {
        MySingleApp::get_instance()->Start(); // the heartbeat, as the program's start runs it
    }
    std::fputs(kHeld, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    MySingleApp::get_instance()->Stop();
    MySingleApp::destroy_instance();
    return 0;
}

// Starts this program as the second process and waits until it holds.
bool start_holder(QProcess &child, const QStringList &args)
{
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), args);
    if (!child.waitForStarted(kChildStartMs))
        return false;
    QByteArray out;
    while (!out.contains(kHeld)) {
        if (!child.waitForReadyRead(kChildReplyMs))
            return false;
        out += child.readAllStandardOutput();
    }
    return true;
}

void stop(QProcess &child, bool kill)
{
    if (kill)
        child.kill();
    else
        child.closeWriteChannel();
    child.waitForFinished(kChildReplyMs);
}
} // namespace

class TestWinPlatform : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_app;

    QString sevenZip() const { return m_app + "/tool/7z/7z.exe"; }

    // An archive made by the real 7z.exe from a small package tree.
    QString makeArchive(const QByteArray &version)
    {
        const QString src = m_dir.path() + "/src_" + version;
        if (!write_file(src + "/Upgrade_pack/K3720_upg.ini", "[upgrade]\nlist=" + version + "\n")
            || !write_file(src + "/Upgrade_pack/H001/pp.bin", QByteArray(3000, 'p')))
            return QString();
        const QString zip = m_dir.path() + "/pack_" + version + ".zip";
        QFile::remove(zip);
        QProcess tool;
        tool.setWorkingDirectory(src);
        tool.start(QString::fromUtf8(BREVANT_WIN_7Z_EXE), {"a", "-tzip", zip, "Upgrade_pack"});
        if (!tool.waitForFinished(kToolMs) || tool.exitCode() != 0)
            return QString();
        return zip;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_app = m_dir.path() + "/app";
        QVERIFY(QDir().mkpath(m_app + "/tool/7z"));
        QVERIFY(QFile::copy(QString::fromUtf8(BREVANT_WIN_7Z_EXE), sevenZip()));
    }

    void init()
    {
        qputenv("BREVANT_APP_DIR", m_app.toLocal8Bit());
        QDir(m_app + "/Upgrade").removeRecursively();
        QVERIFY(QDir().mkpath(m_app + "/Upgrade"));
        if (!QFile::exists(sevenZip()))
            QVERIFY(QFile::copy(QString::fromUtf8(BREVANT_WIN_7Z_EXE), sevenZip()));
    }

    void cleanup() { qunsetenv("BREVANT_APP_DIR"); }

    void isWindows() { QCOMPARE(QSysInfo::productType(), QStringLiteral("windows")); }

    // The archive tool is tool/7z/7z.exe beside the program, and only its
    // "Everything is Ok" counts as success.
    void sevenZipUnpacks()
    {
        const QString zip = makeArchive("V2");
        QVERIFY(!zip.isEmpty());
        MyZip unzip;
        QVERIFY(unzip.decompressFile(zip, m_app + "/Upgrade/"));
        QCOMPARE(read_file(m_app + "/Upgrade/Upgrade_pack/K3720_upg.ini"), QByteArray("[upgrade]\nlist=V2\n"));
        QCOMPARE(read_file(m_app + "/Upgrade/Upgrade_pack/H001/pp.bin"), QByteArray(3000, 'p'));
    }

    void sevenZipReplacesAnOlderPackage()
    {
        MyZip unzip;
        QVERIFY(unzip.decompressFile(makeArchive("V1"), m_app + "/Upgrade/"));
        QVERIFY(unzip.decompressFile(makeArchive("V3"), m_app + "/Upgrade/"));
        QCOMPARE(read_file(m_app + "/Upgrade/Upgrade_pack/K3720_upg.ini"), QByteArray("[upgrade]\nlist=V3\n"));
    }

    void missingToolUnpacksNothing()
    {
        const QString zip = makeArchive("V2");
        QVERIFY(QFile::remove(sevenZip()));
        MyZip unzip;
        QVERIFY(!unzip.decompressFile(zip, m_app + "/Upgrade/"));
        QVERIFY(QDir(m_app + "/Upgrade").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }

    // A damaged archive: 7z.exe does not say "Everything is Ok"; the old
    // package stays whole.
    void damagedArchiveKeepsTheOldPackage()
    {
        MyZip unzip;
        QVERIFY(unzip.decompressFile(makeArchive("V1"), m_app + "/Upgrade/"));
        const QString zip = makeArchive("V2");
        QFile f(zip);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        // The stored file's data lies after the first local header: flip it,
        // the central directory stays readable, so the entry checks pass and
        // the tool's CRC check fails.
        const int data = bytes.indexOf("pp.bin");
        QVERIFY(data > 0);
        for (int i = data + 64; i < data + 512 && i < bytes.size(); ++i)
            bytes[i] = char(bytes[i] ^ 0x5A);
        QVERIFY(f.seek(0));
        QCOMPARE(f.write(bytes), qint64(bytes.size()));
        f.close();
        QVERIFY(!unzip.decompressFile(zip, m_app + "/Upgrade/"));
        QCOMPARE(read_file(m_app + "/Upgrade/Upgrade_pack/K3720_upg.ini"), QByteArray("[upgrade]\nlist=V1\n"));
    }

    // A tool that never finishes is stopped when its owner gives up.
    void hungToolIsStopped()
    {
        const QString zip = makeArchive("V2");
        QVERIFY(QFile::remove(sevenZip()));
        QVERIFY(QFile::copy(QString::fromUtf8(BREVANT_STALL_TOOL), sevenZip()));
        const QString mark = m_dir.path() + "/stall.mark";
        QFile::remove(mark);
        qputenv("BREVANT_STALL_MARK", QDir::toNativeSeparators(mark).toLocal8Bit());
        std::atomic<bool> abort{false};
        std::atomic<bool> done{false};
        // Gives up once the tool has started (its mark exists).
        std::thread watcher([&] {
            while (!done.load() && !QFile::exists(mark))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            abort.store(true);
        });
        MyZip unzip;
        unzip.set_abort_flag(&abort);
        const bool ok = unzip.decompressFile(zip, m_app + "/Upgrade/");
        done.store(true);
        watcher.join();
        qunsetenv("BREVANT_STALL_MARK");
        QVERIFY(!ok);
        QVERIFY(QFile::exists(mark));
        QVERIFY(QDir(m_app + "/Upgrade").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    }

    void comPortNames()
    {
        QCOMPARE(portlist_platform(), PortPlatformWindows);
        const QList<st_port_entry> ports{{"COM3", "USB Serial Device"}, {"COM4", ""}, {"COM12", "Prolific USB"}};
        QCOMPARE(portlist_filter(ports, PortPlatformWindows), (QStringList{"COM3", "COM12"}));
#if defined(BREVANT_OWN_SERIALPORT)
        QCOMPARE(WinSerialPort::device_path("COM12"), QStringLiteral("\\\\.\\COM12"));
        QCOMPARE(WinSerialPort::device_path("\\\\.\\COM3"), QStringLiteral("\\\\.\\COM3"));
        WinSerialPort missing;
        missing.setPortName("COM231");
        QVERIFY(!missing.open(QIODevice::ReadWrite));
        QCOMPARE(missing.error(), WinSerialPort::DeviceNotFoundError);
#endif
        // An extra port that is no DOS device and no file does not exist.
        QCOMPARE(portlist_existing_extra("COM231, " + m_dir.path()), QStringList{m_dir.path()});
    }

    // Two Windows processes: the exclusive holder keeps a shared taker out,
    // and a holder that dies releases the lock.
    void dirLockBetweenProcesses_data()
    {
        QTest::addColumn<bool>("kill");
        QTest::newRow("holder ends") << false;
        QTest::newRow("holder killed") << true;
    }

    void dirLockBetweenProcesses()
    {
        QFETCH(bool, kill);
        const QString lockPath = m_dir.path() + "/Upgrade.lock";
        QProcess holder;
        QVERIFY(start_holder(holder, {"--hold-lock", lockPath}));
        {
            UpgradeDirLock shared(UpgradeDirLock::Shared, 0, nullptr, lockPath);
            QVERIFY(!shared.owns());
            QVERIFY(shared.busy());
        }
        QVERIFY(!upgrade_dir_clear(m_app + "/Upgrade", lockPath));
        stop(holder, kill);
        UpgradeDirLock shared(UpgradeDirLock::Shared, 0, nullptr, lockPath);
        QVERIFY(shared.owns());
    }

    // A second copy of the program is told apart from a dead one.
    void singleInstanceBetweenProcesses()
    {
        QProcess first;
        QVERIFY(start_holder(first, {"--single"}));
        QVERIFY(MySingleApp::get_instance()->isAppAlreadyRunning());
        MySingleApp::destroy_instance();
        stop(first, true);
        QVERIFY(!MySingleApp::get_instance()->isAppAlreadyRunning());
        MySingleApp::destroy_instance();
    }

    // Ctrl-C in the console reaches the watcher's action on its own thread
    // instead of ending the process (a run in the middle of a flash).
    void ctrlCReachesTheWatcher()
    {
        if (GetConsoleWindow() == nullptr && !AllocConsole())
            QSKIP("no console to send Ctrl-C to (a test run without a terminal)");
        int quits = 0;
        QuitSignalWatcher watcher([&quits] { ++quits; });
        QVERIFY(watcher.is_installed());
        QVERIFY(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
        QTRY_COMPARE_WITH_TIMEOUT(quits, 1, kChildReplyMs);
    }

    // On Windows the program keeps settings, history and log beside itself.
    void dataPathsBesideTheProgram()
    {
        qunsetenv("BREVANT_APP_DIR");
        const QString own = QDir(QCoreApplication::applicationDirPath()).absolutePath();
        QCOMPARE(app_dir_path(), own);
        QCOMPARE(UpgradeHistory::default_path(), own + "/history.jsonl");
        QVERIFY(SettingManage::encoded_file_path().startsWith(own + "/settings/"));
        QCOMPARE(log_file_path(), QStringLiteral("debuglog.txt"));
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--hold-lock") || args.value(1) == QLatin1String("--single"))
        return hold_and_wait(args);
    TestWinPlatform test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_winplatform.moc"
