// The single-instance guard in-process, with the test playing the other copy
// through its own view of the shared segment.
#include <QtTest>

#include <QSharedMemory>

#include <atomic>
#include <thread>

#include "app/mysingleapp.h"

namespace {
const char kSharedMemoryKey[] = "K3720_Upgrade_Key";
constexpr int kHangGuardMs = 60000;
constexpr int kPeerBeatMs = 20;

quint32 read_counter(QSharedMemory &shm)
{
    quint32 v = 0;
    if (shm.lock()) {
        v = __atomic_load_n(static_cast<quint32 *>(shm.data()), __ATOMIC_ACQUIRE);
        shm.unlock();
    }
    return v;
}

void write_counter(QSharedMemory &shm, quint32 v)
{
    if (shm.lock()) {
        __atomic_store_n(static_cast<quint32 *>(shm.data()), v, __ATOMIC_RELEASE);
        shm.unlock();
    }
}

bool segment_exists()
{
    QSharedMemory probe(QString::fromLatin1(kSharedMemoryKey));
    if (!probe.attach())
        return false;
    probe.detach();
    return true;
}
} // namespace

class TestSingleApp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Left over by an earlier run of this test, if any.
        QSharedMemory stale(QString::fromLatin1(kSharedMemoryKey));
        if (stale.attach())
            stale.detach();
        QVERIFY(!segment_exists());
    }

    void stillSegmentIsTakenOver()
    {
        QSharedMemory peer(QString::fromLatin1(kSharedMemoryKey));
        QVERIFY(peer.create(4));
        write_counter(peer, 42);

        MySingleApp *guard = MySingleApp::get_instance();
        QVERIFY(!guard->isAppAlreadyRunning());
        guard->Start();
        QTRY_VERIFY_WITH_TIMEOUT(read_counter(peer) != 42, kHangGuardMs);
        guard->Stop();
        QVERIFY(!guard->isRunning());
    }

    void beatingSegmentMeansAnotherCopy()
    {
        QSharedMemory peer(QString::fromLatin1(kSharedMemoryKey));
        QVERIFY(peer.attach());
        std::atomic<bool> stop{false};
        std::thread beat([&] {
            quint32 n = 1000;
            while (!stop) {
                write_counter(peer, n++);
                std::this_thread::sleep_for(std::chrono::milliseconds(kPeerBeatMs));
            }
        });
        const bool running = MySingleApp::get_instance()->isAppAlreadyRunning();
        stop = true;
        beat.join();
        QVERIFY(running);

        // A copy that is refused does not beat.
        MySingleApp::get_instance()->Start();
        const quint32 before = read_counter(peer);
        QTest::qWait(300);
        QCOMPARE(read_counter(peer), before);
        MySingleApp::get_instance()->Stop();
    }

    void firstCopyCreatesAndBeats()
    {
        // Nobody else attached now: the guard's own detach removes the old
        // segment and it creates a fresh one.
        MySingleApp *guard = MySingleApp::get_instance();
        QVERIFY(!guard->isAppAlreadyRunning());
        guard->Start();
        QSharedMemory view(QString::fromLatin1(kSharedMemoryKey));
        QVERIFY(view.attach());
        const quint32 first = read_counter(view);
        QTRY_VERIFY_WITH_TIMEOUT(read_counter(view) != first, kHangGuardMs);
        view.detach();
    }

    void destroyStopsHeartbeatAndDetaches()
    {
        MySingleApp *guard = MySingleApp::get_instance();
        QVERIFY(guard->isRunning());
        MySingleApp::destroy_instance();
        // The guard was the last one attached, so the segment is gone.
        QVERIFY(!segment_exists());
    }
};

QTEST_GUILESS_MAIN(TestSingleApp)
#include "test_singleapp.moc"
