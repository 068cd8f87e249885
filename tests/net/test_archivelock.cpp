#include "net/archivelock.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

class TestArchiveLock : public QObject
{
    Q_OBJECT
private slots:
    // Clients of one archive take turns; the shared counter is touched by one
    // holder at a time (the thread checker watches the plain int).
    void oneHolderPerArchive()
    {
        int inside = 0;
        int maxInside = 0;
        int entries = 0;
        std::atomic<int> refused{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t) {
            clients.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    ArchiveLock lock("/x/Upgrade/Upgrade_pack.zip", 60000);
                    if (!lock.owns()) {
                        ++refused;
                        continue;
                    }
                    ++inside;
                    maxInside = qMax(maxInside, inside);
                    ++entries;
                    --inside;
                }
            });
        }
        for (std::thread &t : clients)
            t.join();
        QCOMPARE(refused.load(), 0);
        QCOMPARE(maxInside, 1);
        QCOMPARE(entries, 200);
    }

    void otherArchivesDoNotWait()
    {
        ArchiveLock headset("/x/Upgrade/Upgrade_pack.zip", 0);
        QVERIFY(headset.owns());
        ArchiveLock g24("/x/Upgrade/Upgrade_pack_2.4G.zip", 0);
        QVERIFY(g24.owns());
    }

    // A holder that does not let go makes the next client give up, not hang.
    void boundedWait()
    {
        ArchiveLock holder("/x/a.zip", 0);
        QVERIFY(holder.owns());
        bool owned = true;
        std::thread other([&owned] { owned = ArchiveLock("/x/a.zip", 50).owns(); });
        other.join();
        QVERIFY(!owned);
    }

    // A waiter whose client is aborted gives up long before its time limit.
    void abortEndsTheWait()
    {
        ArchiveLock holder("/x/c.zip", 0);
        QVERIFY(holder.owns());
        std::atomic<bool> abort{false};
        std::atomic<bool> done{false};
        bool owned = true;
        std::thread other([&] {
            owned = ArchiveLock("/x/c.zip", 10 * 60 * 1000, &abort).owns();
            done = true;
        });
        abort = true;
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 60000);
        other.join();
        QVERIFY(!owned);
    }

    void releasedOnDestruction()
    {
        { ArchiveLock first("/x/b.zip", 0); QVERIFY(first.owns()); }
        ArchiveLock second("/x/b.zip", 0);
        QVERIFY(second.owns());
    }
};

QTEST_GUILESS_MAIN(TestArchiveLock)
#include "test_archivelock.moc"
