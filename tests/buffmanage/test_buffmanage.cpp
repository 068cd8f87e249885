/*
 * Tests the single shared BuffManage on one thread: handles opened by FIFO name, whole records
 * written and read back, and the results of close, close_fifo, destroy_list and destroy_instance.
 * put and get wrap write and read through the instance, get with a zero time-out, so an empty FIFO
 * returns 0 at once. init installs the log capture so trace lines can be counted, and cleanup
 * calls destroy_list so each test starts without FIFOs or handles; the pool itself is reached
 * through fpool_open to see what outlives a handle.
 */
#include <QtTest>

#include "support/stdoutcapture.h"
#include "transport/buffmanage.h"
#include "transport/fifo.h"
#include "support/logcapture.h"

namespace {

using testsupport::LogCapture;

// Every test goes through the same instance, so anything a test leaves open is carried into the
// next one unless cleanup clears it.
BuffManage *bm()
{
    return BuffManage::get_instance();
}

int put(long h, QByteArray rec)
{
    return bm()->write(h, rec.data(), rec.size());
}

struct Got {
    int result;
    QByteArray bytes;
};

Got get(long h, int bufSize = 256)
{
    QByteArray buf(bufSize, '\0');
    const int r = bm()->read(h, buf.data(), bufSize, 0);
    // Bytes are kept only for a positive result, so a 0 (nothing to read) or a -1 gives an empty
    // array.
    return {r, r > 0 ? buf.left(r) : QByteArray()};
}

} // namespace

class TestBuffManage : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        LogCapture::install();
        LogCapture::clear();
    }
    void cleanup()
    {
        LogCapture::uninstall();
        bm()->destroy_list();
    }

    void sameNameTwiceSharesRecords()
    {
        const long a = bm()->open("AllComFiFo", 0);
        // An explicit open type of 0 behaves the same as the default argument.
        const long b = bm()->open("AllComFiFo", BuffManage::EM_OPEN_TYPE_t(0));
        QVERIFY(a != 0 && b != 0);
        QVERIFY(a != b);
        QCOMPARE(put(a, "from a"), 6);
        QCOMPARE(put(b, "from b"), 6);
        // Each handle keeps its own read position, so both see both records in write order, and a
        // third read finds nothing.
        for (long h : {a, b}) {
            QCOMPARE(get(h).bytes, QByteArray("from a"));
            QCOMPARE(get(h).bytes, QByteArray("from b"));
            QCOMPARE(get(h).result, 0);
        }
    }

    void namesAreSeparate_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("ascii") << "COM3" << "COM4";
        // A Cyrillic row checks that non-ASCII names are kept apart too, not only ASCII ones.
        QTest::newRow("non-ascii") << QString::fromUtf8("порт-1") << QString::fromUtf8("порт-2");
    }
    void namesAreSeparate()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        const long a = bm()->open(first);
        const long a2 = bm()->open(first);
        const long b = bm()->open(second);
        QCOMPARE(put(a, "only first"), 10);
        QCOMPARE(get(b).result, 0);
        QCOMPARE(get(a2).bytes, QByteArray("only first"));
    }

    void laterHandleMissesEarlierRecords()
    {
        const long a = bm()->open("late");
        put(a, "early");
        // A handle opened after a write starts at the current end: b never sees "early", while a
        // still does.
        const long b = bm()->open("late");
        QCOMPARE(get(b).result, 0);
        put(a, "later");
        QCOMPARE(get(b).bytes, QByteArray("later"));
        QCOMPARE(get(a).bytes, QByteArray("early"));
    }

    void handlesThatAreNotOpen_data()
    {
        QTest::addColumn<bool>("closeFirst");
        QTest::addColumn<long>("bogus");
        // A closed handle, zero and a value never returned by open all give -1 from read, write
        // and close.
        QTest::newRow("closed") << true << 0L;
        QTest::newRow("zero") << false << 0L;
        QTest::newRow("never opened") << false << 123456L;
    }
    void handlesThatAreNotOpen()
    {
        QFETCH(bool, closeFirst);
        QFETCH(long, bogus);
        long h = bogus;
        if (closeFirst) {
            h = bm()->open("gone");
            QCOMPARE(bm()->close(h), 0);
        }
        char buf[16] = {};
        QCOMPARE(bm()->read(h, buf, sizeof(buf), 0), -1);
        QCOMPARE(bm()->write(h, buf, 4), -1);
        QCOMPARE(bm()->close(h), -1);
    }

    // A closed handle never comes back to life as a later one.
    void closedHandleIsNotReused()
    {
        const long old = bm()->open("reuse");
        bm()->close(old);
        const long fresh = bm()->open("reuse");
        // The new handle must differ from the closed one, otherwise the put on old below would
        // succeed.
        QVERIFY(fresh != old);
        QCOMPARE(put(old, "x"), -1);
        QCOMPARE(put(fresh, "x"), 1);
    }

    void closingOnlyHandleKeepsFifo()
    {
        const long h = bm()->open("kept");
        put(h, "stays");
        QCOMPARE(bm()->close(h), 0);

        // the record is still in the pool
        fpool_handle_t *raw = fpool_open("kept", FPOOL_O_READ);
        QVERIFY(raw);
        char buf[16];
        QCOMPARE(fpool_read(raw, buf, sizeof(buf), 0), 5);
        QCOMPARE(QByteArray(buf, 5), QByteArray("stays"));
        fpool_close(raw);

        StdoutCapture out;
        const long again = bm()->open("kept");
        // Reopening prints the pool's notice to standard output, and the new handle starts past
        // "stays", so its first read is empty.
        QCOMPARE(out.text(), QByteArray("fifo already exists!\n"));
        QVERIFY(again != 0);
        QCOMPARE(get(again).result, 0);
        put(again, "new");
        QCOMPARE(get(again).bytes, QByteArray("new"));
    }

    void longRecordIsPassedOver()
    {
        const long h = bm()->open("long");
        put(h, QByteArray(200, 'L'));
        put(h, "short");
        // A 200-byte record does not fit the 100-byte buffer: the read returns -1 and passes over
        // it, and the next read gets "short".
        QCOMPARE(get(h, 100).result, -1);
        QCOMPARE(get(h, 100).bytes, QByteArray("short"));
    }

    void badCallsAreRefused()
    {
        const long h = bm()->open("bad");
        char buf[8] = {};
        QCOMPARE(bm()->write(h, nullptr, 4), -1);
        QCOMPARE(bm()->write(h, buf, 0), -1);
        QCOMPARE(bm()->write(h, buf, BuffManage::kFifoSizeBytes), -1);
        QCOMPARE(bm()->read(h, buf, 8, -1), -1);
        QCOMPARE(bm()->read(h, nullptr, 8, 0), -1);
        // A record 8 bytes shorter than kFifoSizeBytes is still accepted whole, while one of the
        // full size is refused.
        QCOMPARE(put(h, QByteArray(BuffManage::kFifoSizeBytes - 8, 'M')), BuffManage::kFifoSizeBytes - 8);
    }

    void closeFifoEndsItsHandles()
    {
        const long a = bm()->open("doomed");
        const long other = bm()->open("survivor");
        QCOMPARE(bm()->close_fifo("doomed"), 0);
        QCOMPARE(put(a, "x"), -1);
        QCOMPARE(get(a).result, -1);
        // close_fifo ends reads and writes on its handles, but the handles stay open until closed.
        QCOMPARE(bm()->close(a), 0);  // the handle itself is still open
        QCOMPARE(put(other, "ok"), 2);
        QCOMPARE(get(other).bytes, QByteArray("ok"));
        const long b = bm()->open("doomed");
        QCOMPARE(put(b, "again"), 5);
        QCOMPARE(get(b).bytes, QByteArray("again"));
    }

    void destroyListClosesEverything()
    {
        const long a = bm()->open("one");
        const long b = bm()->open("two");
        bm()->destroy_list();
        QCOMPARE(put(a, "x"), -1);
        QCOMPARE(put(b, "x"), -1);
        // Captures standard output around fpool_open so whatever the pool prints there stays out
        // of the test output.
        StdoutCapture out;
        QVERIFY(!fpool_open("one", FPOOL_O_READ));
        const long c = bm()->open("one");
        QCOMPARE(put(c, "y"), 1);
        QCOMPARE(get(c).bytes, QByteArray("y"));
    }

    void failedOpenWritesTraceLine()
    {
        // An empty name fails with handle 0 and one trace line in the shape checked below.
        QCOMPARE(bm()->open(QString()), 0L);
        QCOMPARE(LogCapture::lines().size(), 1);
        const QString line = LogCapture::lines().first();
        QVERIFY2(line.startsWith("[ ../K3720_Headset_Upgrade/User/Module/buffmanage :"), qPrintable(line));
        QVERIFY2(line.contains(": open \""), qPrintable(line));
        QVERIFY2(line.endsWith("\" ] \n open err!"), qPrintable(line));
    }

    void destroyInstanceStartsAfresh()
    {
        const long h = bm()->open("instance");
        BuffManage::destroy_instance();
        QCOMPARE(LogCapture::lines().size(), 1);
        QVERIFY2(LogCapture::lines().first().contains(": destroy_instance \""), qPrintable(LogCapture::lines().first()));
        QVERIFY(LogCapture::lines().first().endsWith("\n delete"));
        QCOMPARE(put(h, "x"), -1);
        StdoutCapture out;
        QVERIFY(!fpool_open("instance", FPOOL_O_READ));
        const long again = bm()->open("instance");
        QCOMPARE(put(again, "y"), 1);
        QCOMPARE(get(again).bytes, QByteArray("y"));
        BuffManage::destroy_instance();
        // get_instance at 524 created a new instance, so the first call here logs the second
        // "delete"; with no instance left, the next call logs nothing.
        BuffManage::destroy_instance();  // nothing left: no second "delete"
        QCOMPARE(LogCapture::lines().size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestBuffManage)
#include "test_buffmanage.moc"
