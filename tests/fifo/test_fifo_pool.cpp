/*
 * Tests the named FIFO pool: FIFOs created by name, handles opened on them with read, write and
 * wait modes, tags and control calls, and closing or destroying while handles remain. Each test
 * ends with fpool_destroy from cleanup(), so the next one starts with an empty pool. Threaded
 * tests send self-checking framed records so that torn or reordered records are detected, and they
 * count the waits a reader enters by swapping the function pointer that unlocks the entry. Every
 * test reaches the pool only through handles and names, apart from that swapped pointer and the
 * entry's mutex and condition variable.
 */
#include <QtTest>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/stdoutcapture.h"
#include "transport/fifo.h"

namespace {

// Pool size used where a test needs many records to fit.
constexpr int kPoolSize = 8192;
constexpr int kReaderNewestTimed = FPOOL_O_READ | FPOOL_O_NEWEST | FPOOL_O_TIMED_WAIT;  // 0x49

// Closes the handle through fpool_close when the owning pointer goes out of scope.
struct HandleCloser {
    void operator()(fpool_handle_t *h) const { fpool_close(h); }
};
using Handle = std::unique_ptr<fpool_handle_t, HandleCloser>;

Handle openHandle(const char *name, int mode)
{
    return Handle(fpool_open(name, mode));
}

int put(fpool_handle_t *h, QByteArray rec)
{
    return fpool_write(h, rec.data(), rec.size());
}

struct Got {
    int result;
    QByteArray bytes;
};

// A timeout of 0 is the default; the bytes are kept only for a positive result.
Got get(fpool_handle_t *h, int timeoutMs = 0, int bufSize = 256)
{
    QByteArray buf(bufSize, '\0');
    const int r = fpool_read(h, buf.data(), bufSize, timeoutMs);
    return {r, r > 0 ? buf.left(r) : QByteArray()};
}

// A self-checking record: sequence number, length, then bytes derived from both.
QByteArray framedRecord(uint32_t seq, int writer = 0)
{
    // Lengths run from 8 to 60, always leaving room for the 8-byte header of sequence and writer.
    const int len = 8 + int(seq * 7 % 53);
    QByteArray b(len, '\0');
    // Writer in the high 16 bits and length in the low bits, copied raw in host byte order.
    const uint32_t head[2] = {seq, uint32_t(writer << 16 | len)};
    std::memcpy(b.data(), head, sizeof(head));
    for (int i = 8; i < len; ++i)
        b[i] = char((seq + uint32_t(i) * 13 + uint32_t(writer) * 101) & 0xFF);
    return b;
}

// Checks framing; returns the record's sequence and writer, or false.
bool checkFramed(const QByteArray &b, uint32_t *seq, int *writer)
{
    if (b.size() < 8)
        return false;
    uint32_t head[2];
    std::memcpy(head, b.constData(), sizeof(head));
    *seq = head[0];
    *writer = int(head[1] >> 16);
    // Rebuilding the record from its own header and comparing it catches any change in length or
    // content.
    return framedRecord(*seq, *writer) == b;
}

// Counts the waits readers enter on one entry. The entry's own unlock does
// the waiting: it is called with the entry's mutex held and releases it only
// inside the condition wait, so once the count has moved, a writer or a close
// (which take that mutex) reaches a reader that is really waiting.
std::atomic<int> g_waits{0};
// Holds the entry's original unlock function so the counting wrapper can delegate to it.
int (*g_entryUnlock)(fpool_node_t *, int, int) = nullptr;

// Counts both untimed and timed waits, then performs the real unlock unchanged.
int countingUnlock(fpool_node_t *node, int type, int ms)
{
    if (type == FPOOL_UNLOCK_WAIT || type == FPOOL_UNLOCK_TIMED_WAIT)
        ++g_waits;
    return g_entryUnlock(node, type, ms);
}

// Before any other thread uses the entry.
void countWaits(fpool_handle_t *reader)
{
    g_waits = 0;
    // The original must be saved before the pointer is replaced, or the wrapper would call itself.
    g_entryUnlock = reader->node->unlock;
    reader->node->unlock = countingUnlock;
}

constexpr int kWaitGuardMs = 60000;   // hang guard only

} // namespace

class TestFifoPool : public QObject
{
    Q_OBJECT
private slots:
    // QtTest runs this after every test function, removing all FIFOs so that names can be reused.
    void cleanup() { fpool_destroy(); }

    void mkfifoChecksArguments_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("result");
        QTest::newRow("plain") << QByteArray("a") << 64 << 0 << 0;
        QTest::newRow("mutex") << QByteArray("a") << 64 << 0x2 << 0;
        QTest::newRow("rwlock tagged") << QByteArray("a") << 64 << 0x5 << 0;
        // Flag 0x8 is refused even though the other flag values are accepted.
        QTest::newRow("flags without meaning") << QByteArray("a") << 64 << 0x8 << -1;
        QTest::newRow("empty name") << QByteArray("") << 64 << 0x2 << -1;
        // A size of 8 is refused.
        QTest::newRow("too small") << QByteArray("a") << 8 << 0x2 << -1;
    }
    void mkfifoChecksArguments()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, size);
        QFETCH(int, flags);
        QFETCH(int, result);
        QCOMPARE(fpool_mkfifo(name.constData(), size, flags), result);
        QCOMPARE(fpool_mkfifo(nullptr, size, flags), -1);
    }

    void openChecksArguments()
    {
        QCOMPARE(fpool_mkfifo("f", 64, 0x2), 0);
        // An open mode of 0x04 is refused, while mode 0 opens a handle.
        QVERIFY(!openHandle("f", 0x04));
        QVERIFY(!openHandle(nullptr, 0x02));
        QVERIFY(!openHandle("", 0x02));
        QVERIFY(openHandle("f", 0));
        StdoutCapture out;
        QVERIFY(!openHandle("missing", 0x02));
        // Opening an unknown name fails and prints this line to stdout, which the capture
        // collects.
        QCOMPARE(out.text(), QByteArray("fifo not exists!\n"));
    }

    void secondMkfifoKeepsRecords()
    {
        QCOMPARE(fpool_mkfifo("dup", 64, 0x2), 0);
        Handle r = openHandle("dup", FPOOL_O_READ);
        Handle w = openHandle("dup", FPOOL_O_WRITE);
        QCOMPARE(put(w.get(), "kept"), 4);
        {
            StdoutCapture out;
            // Making an existing name again returns 0 and prints a notice; the different size and
            // flags do not replace the FIFO, so "kept" survives.
            QCOMPARE(fpool_mkfifo("dup", 128, 0x4), 0);
            QCOMPARE(out.text(), QByteArray("fifo already exists!\n"));
        }
        QCOMPARE(get(r.get()).bytes, QByteArray("kept"));
    }

    void readerAtNewestEndWaitsForNewRecord()
    {
        QCOMPARE(fpool_mkfifo("n", kPoolSize, 0x2), 0);
        Handle w = openHandle("n", FPOOL_O_WRITE);
        put(w.get(), "before");
        Handle r = openHandle("n", kReaderNewestTimed);
        // Opened at the newest end after "before", the reader gets 0 twice and then only the later
        // record.
        QCOMPARE(get(r.get()).result, 0);
        QCOMPARE(get(r.get()).result, 0);
        put(w.get(), "after");
        QCOMPARE(get(r.get()).bytes, QByteArray("after"));
    }

    void handleModesLimitCalls()
    {
        QCOMPARE(fpool_mkfifo("m", 64, 0x2), 0);
        Handle w = openHandle("m", FPOOL_O_WRITE);
        Handle r = openHandle("m", FPOOL_O_READ);
        QCOMPARE(get(w.get()).result, -1);
        QCOMPARE(put(r.get(), "x"), -1);
        // A negative timeout is refused even on a reader.
        QCOMPARE(get(r.get(), -1).result, -1);
        QCOMPARE(fpool_read(nullptr, nullptr, 1, 0), -1);
        QCOMPARE(fpool_write(nullptr, nullptr, 1), -1);
        QCOMPARE(fpool_close(nullptr), -1);
        // A handle opened for both directions reads its own write, and the other reader still sees
        // it.
        Handle both = openHandle("m", FPOOL_O_READ | FPOOL_O_WRITE);
        QCOMPARE(put(both.get(), "self"), 4);
        QCOMPARE(get(both.get()).bytes, QByteArray("self"));
        QCOMPARE(get(r.get()).bytes, QByteArray("self"));
    }

    void shortBufferPassesRecordOver()
    {
        QCOMPARE(fpool_mkfifo("s", kPoolSize, 0x2), 0);
        Handle w = openHandle("s", FPOOL_O_WRITE);
        Handle r = openHandle("s", kReaderNewestTimed);
        put(w.get(), QByteArray(200, 'L'));
        put(w.get(), "short");
        // The 200-byte record exceeds the 100-byte buffer, so it is passed over with -1.
        QCOMPARE(get(r.get(), 0, 100).result, -1);
        QCOMPARE(get(r.get(), 0, 100).bytes, QByteArray("short"));
    }

    void closingOneFifoLeavesOthers()
    {
        for (const char *name : {"first", "second", "third"})
            QCOMPARE(fpool_mkfifo(name, 64, 0x2), 0);
        Handle w1 = openHandle("first", FPOOL_O_WRITE);
        Handle r1 = openHandle("first", FPOOL_O_READ);
        Handle w2 = openHandle("second", FPOOL_O_WRITE);
        Handle r2 = openHandle("second", FPOOL_O_READ);
        // Closing a name works once; a second close finds nothing and returns -1.
        QCOMPARE(fpool_close_fifo("first"), 0);
        QCOMPARE(fpool_close_fifo("first"), -1);
        QCOMPARE(put(w1.get(), "gone"), -1);
        QCOMPARE(get(r1.get()).result, -1);
        {
            StdoutCapture out;
            // Command 4 returns 1 for a live FIFO and 0 for a closed one, printing the not-exists
            // notice.
            QCOMPARE(fpool_ctl(r1.get(), 4, nullptr), 0);
            QCOMPARE(out.text(), QByteArray("fifo not exists!\n"));
        }
        QCOMPARE(fpool_ctl(r2.get(), 4, nullptr), 1);
        QCOMPARE(put(w2.get(), "alive"), 5);
        QCOMPARE(get(r2.get()).bytes, QByteArray("alive"));
        Handle w3 = openHandle("third", FPOOL_O_WRITE);
        QCOMPARE(put(w3.get(), "also"), 4);
    }

    // A name made again after its FIFO was closed is a new FIFO: old handles
    // stay dead even if the new entry lands at the old address.
    void oldHandlesDoNotReachRecreatedFifo()
    {
        QCOMPARE(fpool_mkfifo("again", 64, 0x2), 0);
        Handle oldW = openHandle("again", FPOOL_O_WRITE);
        Handle oldR = openHandle("again", FPOOL_O_READ);
        QCOMPARE(fpool_close_fifo("again"), 0);
        QCOMPARE(fpool_mkfifo("again", 64, 0x2), 0);
        Handle newR = openHandle("again", FPOOL_O_READ);
        // Old handles stay refused after the name is made again, and the rejected write leaves the
        // new FIFO empty.
        QCOMPARE(put(oldW.get(), "stale"), -1);
        QCOMPARE(get(oldR.get()).result, -1);
        QCOMPARE(get(newR.get()).result, 0);
    }

    void destroyRemovesEverything()
    {
        QCOMPARE(fpool_mkfifo("d1", 64, 0x2), 0);
        QCOMPARE(fpool_mkfifo("d2", 64, 0x4), 0);
        Handle w = openHandle("d2", FPOOL_O_WRITE);
        fpool_destroy();
        QCOMPARE(put(w.get(), "x"), -1);
        // Swallows the notice printed when the open fails.
        StdoutCapture out;
        QVERIFY(!openHandle("d1", FPOOL_O_READ));
    }

    void controlCalls_data()
    {
        QTest::addColumn<int>("flags");
        QTest::newRow("mutex") << 0x3;
        QTest::newRow("read-write lock") << 0x5;
    }
    void controlCalls()
    {
        QFETCH(int, flags);
        QCOMPARE(fpool_mkfifo("t", 128, flags), 0);
        Handle w = openHandle("t", FPOOL_O_WRITE);
        Handle r = openHandle("t", FPOOL_O_READ);
        Handle all = openHandle("t", FPOOL_O_READ | FPOOL_O_ALL_TAGS);
        int tag = 9, filter = 9, v = 0;
        QCOMPARE(fpool_ctl(r.get(), 0, &tag), -1);  // readers have no tag cell
        QCOMPARE(fpool_ctl(w.get(), 1, &filter), -1);
        QCOMPARE(fpool_ctl(w.get(), 2, nullptr), -1);
        QCOMPARE(fpool_ctl(w.get(), 7, &v), -1);
        QCOMPARE(fpool_ctl(nullptr, 4, &v), -1);

        QCOMPARE(put(w.get(), "untagged"), 8);
        QCOMPARE(fpool_ctl(w.get(), 0, &tag), 0);
        QCOMPARE(fpool_ctl(r.get(), 1, &filter), 0);
        QCOMPARE(put(w.get(), "tagged"), 6);
        // Command 2 counts unread bytes with 8-byte headers: (8 + 8) for "untagged" plus (6 + 8)
        // for "tagged".
        QCOMPARE(fpool_ctl(r.get(), 2, nullptr), 14 + 16);
        // The untagged record does not match filter 9 and is passed over.
        QCOMPARE(get(r.get()).result, -1);
        QCOMPARE(get(r.get()).bytes, QByteArray("tagged"));
        // Command 3 reads back the tag of the record just delivered.
        QCOMPARE(fpool_ctl(r.get(), 3, &v), 0);
        QCOMPARE(v, 9);
        QCOMPARE(fpool_ctl(r.get(), 2, nullptr), 0);
        // The all-tags reader gets both records, whatever their tag.
        QCOMPARE(get(all.get()).bytes, QByteArray("untagged"));
        QCOMPARE(get(all.get()).bytes, QByteArray("tagged"));
    }

    // Reads in the read-write scheme never wait, whatever the open mode.
    void readWriteSchemeNeverWaits()
    {
        QCOMPARE(fpool_mkfifo("rw", 64, 0x4), 0);
        Handle r = openHandle("rw", FPOOL_O_READ | FPOOL_O_WAIT);
        // Under flags 0x4 the read returns 0 at once, despite FPOOL_O_WAIT.
        QCOMPARE(get(r.get(), 0).result, 0);
        Handle w = openHandle("rw", FPOOL_O_WRITE);
        QCOMPARE(put(w.get(), "x"), 1);
        QCOMPARE(get(r.get()).bytes, QByteArray("x"));
    }

    // A timed read that finds nothing returns 0 after its wait; the record
    // written meanwhile comes with the next call. The writer ends the wait:
    // the read comes back long before its limit.
    void timedReadWokenByWriter()
    {
        constexpr int kLimitMs = 30000;
        QCOMPARE(fpool_mkfifo("wake", kPoolSize, 0x2), 0);
        Handle r = openHandle("wake", kReaderNewestTimed);
        Handle w = openHandle("wake", FPOOL_O_WRITE);
        // Installed before the reader thread starts, as countWaits requires.
        countWaits(r.get());
        std::atomic<int> firstResult{-2};
        std::atomic<qint64> waitedMs{-1};
        std::thread reader([&] {
            QElapsedTimer clock;
            clock.start();
            firstResult = get(r.get(), kLimitMs).result;
            waitedMs = clock.elapsed();
        });
        // The write waits until the reader is really inside its wait, so it is the write that must
        // end that wait.
        QTRY_VERIFY_WITH_TIMEOUT(g_waits.load() == 1, kWaitGuardMs);
        QCOMPARE(put(w.get(), "ping"), 4);
        reader.join();
        // The woken read itself returns 0; "ping" is delivered by the next call.
        QCOMPARE(firstResult.load(), 0);
        // Half the limit separates being woken by the write from timing out.
        QVERIFY2(waitedMs.load() < kLimitMs / 2, qPrintable(QString::number(waitedMs.load())));
        QCOMPARE(g_waits.load(), 1);
        QCOMPARE(get(r.get()).bytes, QByteArray("ping"));
        QCOMPARE(get(r.get()).result, 0);
    }

    // Closing a FIFO wakes a reader waiting on it without limit, and its
    // entry is released only after that reader is done with it.
    void closeWakesWaitingReader_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("timeoutMs");
        QTest::newRow("unlimited wait") << int(FPOOL_O_READ | FPOOL_O_WAIT) << 0;
        QTest::newRow("timed wait") << kReaderNewestTimed << 600000;
    }
    void closeWakesWaitingReader()
    {
        QFETCH(int, mode);
        QFETCH(int, timeoutMs);
        QCOMPARE(fpool_mkfifo("bye", kPoolSize, 0x2), 0);
        Handle r = openHandle("bye", mode);
        countWaits(r.get());
        // Kept so the test can still end the wait by hand after the close.
        fpool_node_t *entry = r->node;
        std::atomic<int> result{-2};
        std::thread reader([&] { result = get(r.get(), timeoutMs).result; });
        // The result is saved rather than checked at once, so the thread is always joined before
        // any check can return from the test; a joinable std::thread destroyed on return would
        // terminate the process.
        const bool waiting = QTest::qWaitFor([] { return g_waits.load() == 1; }, kWaitGuardMs);
        QCOMPARE(fpool_close_fifo("bye"), 0);
        const bool woken = QTest::qWaitFor([&] { return result.load() != -2; }, kWaitGuardMs);
        if (!woken) {
            // Not woken by the close: end the wait so the thread can be joined.
            pthread_mutex_lock(&entry->mutex);
            pthread_cond_broadcast(&entry->cond);
            pthread_mutex_unlock(&entry->mutex);
        }
        reader.join();
        QVERIFY(waiting);
        QVERIFY(woken);
        // 0 shows the wait ended normally; -2 would mean the thread never stored a result.
        QCOMPARE(result.load(), 0);   // it was waiting, and the close ended the wait
        QCOMPARE(get(r.get()).result, -1);
    }

    // One writer thread hammers, one reader thread polls: every record that
    // arrives is whole and in order; only overwritten records are missing.
    void writerAndReaderThreadsKeepFraming()
    {
        // 512 bytes hold only a few records, so the writer overwrites records the reader has not
        // reached.
        QCOMPARE(fpool_mkfifo("hammer", 512, 0x2), 0);
        Handle w = openHandle("hammer", FPOOL_O_WRITE);
        Handle r = openHandle("hammer", FPOOL_O_READ | FPOOL_O_TIMED_WAIT);
        constexpr uint32_t kRecords = 20000;
        std::atomic<bool> writerDone{false};
        std::atomic<int> writeErrors{0};
        std::thread writer([&] {
            for (uint32_t s = 0; s < kRecords; ++s) {
                if (put(w.get(), framedRecord(s)) <= 0)
                    ++writeErrors;
                if (s % 64 == 0)
                    std::this_thread::yield();
            }
            writerDone = true;
        });

        int badFrames = 0, outOfOrder = 0, received = 0, passed = 0;
        int64_t last = -1;
        for (int i = 0; i < 10 * int(kRecords); ++i) {
            // Sampled before the read: if the writer had already finished, an empty read that
            // follows means nothing is left.
            const bool done = writerDone.load();
            // The buffer of 128 exceeds the longest record of 60, so nothing should be passed
            // over.
            Got g = get(r.get(), 1, 128);
            if (g.result > 0) {
                uint32_t seq = 0;
                int wr = 0;
                if (!checkFramed(g.bytes, &seq, &wr))
                    ++badFrames;
                else if (int64_t(seq) <= last)
                    ++outOfOrder;
                else
                    last = seq;
                ++received;
            } else if (g.result < 0) {
                ++passed;
            } else if (done) {
                break;
            }
        }
        writer.join();
        QCOMPARE(writeErrors.load(), 0);
        QCOMPARE(badFrames, 0);
        QCOMPARE(outOfOrder, 0);
        // No read may return -1, because every record fits the buffer.
        QCOMPARE(passed, 0);
        QVERIFY(received > 0);
        // The last record is never overwritten, so the reader must end on it.
        QCOMPARE(last, int64_t(kRecords - 1));
    }

    // Several readers on their own threads see one stream from two writers:
    // each writer's records arrive whole and in that writer's order, and every
    // reader sees the closing record written after both writers finished.
    void severalReaderThreadsSeeOneStream()
    {
        QCOMPARE(fpool_mkfifo("multi", kPoolSize, 0x2), 0);
        constexpr int kReaders = 3;
        constexpr int kWriters = 2;
        // Writer number 3 marks the closing record and is kept apart from the data writers 1 and
        // 2.
        constexpr int kEndWriter = kWriters + 1;
        constexpr uint32_t kPerWriter = 3000;
        std::vector<Handle> readers;
        for (int i = 0; i < kReaders; ++i)
            readers.push_back(openHandle("multi", FPOOL_O_READ | FPOOL_O_TIMED_WAIT));
        std::vector<std::thread> writers;
        for (int wi = 1; wi <= kWriters; ++wi) {
            // Each writer thread opens its own handle.
            writers.emplace_back([wi] {
                Handle w = openHandle("multi", FPOOL_O_WRITE);
                for (uint32_t s = 0; s < kPerWriter; ++s) {
                    put(w.get(), framedRecord(s, wi));
                    if (s % 16 == 0)
                        std::this_thread::yield();
                }
            });
        }
        std::vector<int> failures(kReaders, 0);
        std::vector<int> received(kReaders, 0);
        // char instead of bool, because std::vector<bool> packs bits and writes by different
        // threads to neighbouring elements would race.
        std::vector<char> sawEnd(kReaders, 0);
        std::vector<std::thread> readerThreads;
        for (int ri = 0; ri < kReaders; ++ri) {
            readerThreads.emplace_back([&, ri] {
                // Indexed by writer number; slot 0 is unused.
                int lastSeq[kWriters + 1] = {-1, -1, -1};
                // The iteration cap stops a reader that never sees the closing record.
                for (int i = 0; i < 200000 && !sawEnd[ri]; ++i) {
                    Got g = get(readers[ri].get(), 1, 128);
                    if (g.result <= 0) {
                        failures[ri] += g.result < 0;
                        continue;
                    }
                    uint32_t seq = 0;
                    int wr = 0;
                    if (!checkFramed(g.bytes, &seq, &wr) || wr < 1 || wr > kEndWriter) {
                        ++failures[ri];
                    } else if (wr == kEndWriter) {
                        sawEnd[ri] = 1;
                    } else {
                        failures[ri] += int(seq) <= lastSeq[wr];
                        lastSeq[wr] = int(seq);
                        ++received[ri];
                    }
                }
            });
        }
        for (auto &t : writers)
            t.join();
        // Written only after both writers are joined, so it follows all of their records.
        Handle w = openHandle("multi", FPOOL_O_WRITE);
        QVERIFY(put(w.get(), framedRecord(0, kEndWriter)) > 0);
        for (auto &t : readerThreads)
            t.join();
        for (int ri = 0; ri < kReaders; ++ri) {
            QCOMPARE(failures[ri], 0);
            QVERIFY(sawEnd[ri]);
            QVERIFY(received[ri] > 0);
        }
    }

    // Handles used on threads while another thread closes and remakes their
    // FIFO: calls fail cleanly and nothing is touched after it was freed.
    void closeWhileInUse()
    {
        constexpr int kRounds = 300;
        QCOMPARE(fpool_mkfifo("churn", 256, 0x2), 0);
        std::atomic<bool> stop{false};
        std::thread user([&] {
            // Handles are reopened on every pass because the FIFO may have been closed or remade
            // at any time.
            for (int i = 0; i < 200000 && !stop.load(); ++i) {
                Handle w = openHandle("churn", FPOOL_O_WRITE);
                Handle r = openHandle("churn", FPOOL_O_READ | FPOOL_O_TIMED_WAIT);
                // An open fails while the name is closed; the thread pauses briefly and tries
                // again.
                if (!w || !r) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
                put(w.get(), framedRecord(uint32_t(i)));
                get(r.get(), 1);
                fpool_ctl(r.get(), 2, nullptr);
            }
        });
        StdoutCapture out;  // the pool's "exists" messages
        for (int round = 0; round < kRounds; ++round) {
            fpool_close_fifo("churn");
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            // Makes the name again for the next pass; its result is ignored because the call
            // returns 0 whether or not the name exists.
            fpool_mkfifo("churn", 256, 0x2);
        }
        stop = true;
        user.join();
        // Afterwards the pool must still create, open, write and read normally.
        QCOMPARE(fpool_mkfifo("churn", 256, 0x2), 0);
        Handle w = openHandle("churn", FPOOL_O_WRITE);
        Handle r = openHandle("churn", kReaderNewestTimed);
        QVERIFY(w && r);
        QCOMPARE(put(w.get(), "still works"), 11);
        QCOMPARE(get(r.get()).bytes, QByteArray("still works"));
    }
};

QTEST_GUILESS_MAIN(TestFifoPool)
#include "test_fifo_pool.moc"
