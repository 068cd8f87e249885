// The lock on the download directory: shared holders (downloads, engines,
// the 2.4 GHz job) exclude an emptying, and an emptying that cannot have the
// lock leaves the directory as it is.
#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>

#include "package/upgradedirlock.h"
#include "support/logcapture.h"

namespace {
constexpr int kWaitGuardMs = 60000;   // hang guard only

using testsupport::LogCapture;

bool logged(const QString &part)
{
    return LogCapture::contains(part);
}
} // namespace

class TestUpgradeDirLock : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { LogCapture::install(); }
    void holdersExclude_data();
    void holdersExclude();
    void clearingSkipsAHeldDirectory();
    void sharedWaitOutlastsAnEmptying();
};

void TestUpgradeDirLock::holdersExclude_data()
{
    QTest::addColumn<int>("held");
    QTest::addColumn<int>("asked");
    QTest::addColumn<bool>("granted");
    QTest::newRow("shared beside shared") << int(UpgradeDirLock::Shared) << int(UpgradeDirLock::Shared) << true;
    QTest::newRow("exclusive beside shared") << int(UpgradeDirLock::Shared) << int(UpgradeDirLock::Exclusive) << false;
    QTest::newRow("shared beside exclusive") << int(UpgradeDirLock::Exclusive) << int(UpgradeDirLock::Shared) << false;
    QTest::newRow("exclusive beside exclusive")
        << int(UpgradeDirLock::Exclusive) << int(UpgradeDirLock::Exclusive) << false;
}

// Each holder has a lock of its own, so two in one process exclude each
// other as two processes do; once the first lets go the second gets it.
void TestUpgradeDirLock::holdersExclude()
{
    QFETCH(int, held);
    QFETCH(int, asked);
    QFETCH(bool, granted);
    QTemporaryDir dir;
    const QString path = dir.path() + "/Upgrade.lock";
    UpgradeDirLock first(UpgradeDirLock::Mode(held), 0, nullptr, path);
    QVERIFY(first.owns());
    {
        UpgradeDirLock second(UpgradeDirLock::Mode(asked), 100, nullptr, path);
        QCOMPARE(second.owns(), granted);
        QCOMPARE(second.busy(), !granted);
    }
    first.release();
    UpgradeDirLock third(UpgradeDirLock::Mode(asked), 0, nullptr, path);
    QVERIFY(third.owns());
}

void TestUpgradeDirLock::clearingSkipsAHeldDirectory()
{
    QTemporaryDir dir;
    const QString lock = dir.path() + "/Upgrade.lock";
    const QString upgrade = dir.path() + "/Upgrade";
    QVERIFY(QDir().mkpath(upgrade + "/Upgrade_pack"));
    QFile file(upgrade + "/Upgrade_pack/K3720_upg.ini");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    {
        UpgradeDirLock engine(UpgradeDirLock::Shared, 0, nullptr, lock);
        QVERIFY(engine.owns());
        QVERIFY(!upgrade_dir_clear(upgrade, lock));
        QVERIFY(file.exists());
        QVERIFY(logged("download directory not emptied"));
    }
    QVERIFY(upgrade_dir_clear(upgrade, lock));
    QVERIFY(!file.exists());
    QVERIFY(QFileInfo(upgrade).isDir());
    QVERIFY(QFileInfo::exists(lock));
}

// A download that starts while another run empties the directory waits for
// the emptying to end; an abort ends that wait.
void TestUpgradeDirLock::sharedWaitOutlastsAnEmptying()
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/Upgrade.lock";
    auto emptying = std::make_unique<UpgradeDirLock>(UpgradeDirLock::Exclusive, 0, nullptr, path);
    QVERIFY(emptying->owns());
    std::atomic<bool> started{false};
    std::atomic<bool> owned{false};
    std::thread waiter([&] {
        started = true;
        UpgradeDirLock download(UpgradeDirLock::Shared, kWaitGuardMs, nullptr, path);
        owned = download.owns();
    });
    QVERIFY(QTest::qWaitFor([&] { return started.load(); }, kWaitGuardMs));
    emptying.reset();
    waiter.join();
    QVERIFY(owned);

    emptying = std::make_unique<UpgradeDirLock>(UpgradeDirLock::Exclusive, 0, nullptr, path);
    std::atomic<bool> abort{true};
    UpgradeDirLock aborted(UpgradeDirLock::Shared, kWaitGuardMs, &abort, path);
    QVERIFY(!aborted.owns());
    QVERIFY(aborted.busy());
}

QTEST_GUILESS_MAIN(TestUpgradeDirLock)
#include "test_upgradedirlock.moc"
