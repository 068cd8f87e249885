/*
 * Drives one BuffManage from several threads at once. A blocked timed read must not stop writers,
 * a writer and a reader on one FIFO must keep every record whole and in order, and open, write,
 * read and close must keep their defined results while another thread keeps removing the FIFO.
 * Records carry their own sequence number so that checkFramed can spot a torn or mixed record.
 * cleanup calls destroy_list after each test.
 */
#include <QtTest>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/stdoutcapture.h"
#include "transport/buffmanage.h"

namespace {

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

Got get(long h, int timeoutMs, int bufSize = 256)
{
    QByteArray buf(bufSize, '\0');
    // timeoutMs is passed straight to read; the tests use 0 for an immediate answer, 1 for a short
    // poll and 600000 for a wait that only a write should end.
    const int r = bm()->read(h, buf.data(), bufSize, timeoutMs);
    return {r, r > 0 ? buf.left(r) : QByteArray()};
}

QByteArray framedRecord(uint32_t seq)
{
    // Lengths run from 4 to 100 bytes: for seq 1 the length is 4 + 11 = 15 and byte 4 is (5 + 4 *
    // 17) & 0xFF = 73.
    const int len = 4 + int(seq * 11 % 97);
    QByteArray b(len, '\0');
    std::memcpy(b.data(), &seq, sizeof(seq));
    for (int i = 4; i < len; ++i)
        b[i] = char((seq * 5 + uint32_t(i) * 17) & 0xFF);
    return b;
}

bool checkFramed(const QByteArray &b, uint32_t *seq)
{
    if (b.size() < 4)
        return false;
    std::memcpy(seq, b.constData(), sizeof(*seq));
    // Rebuilding the whole record from its sequence number catches a wrong length as well as any
    // foreign byte.
    return framedRecord(*seq) == b;
}

void shortPause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

} // namespace

class TestBuffManageThreads : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { bm()->destroy_list(); }

    // A read with a long time-out on an empty FIFO must not keep writers out:
    // the write that it waits for wakes it.
    void timedReadDoesNotBlockWriters()
    {
        const long readerHandle = bm()->open("wait");
        const long writerHandle = bm()->open("wait");
        const long otherFifo = bm()->open("elsewhere");
        // -2 marks that the reader has not returned yet; read itself never returns it here.
        std::atomic<int> firstResult{-2};
        std::thread reader([&] { firstResult = get(readerHandle, 600000).result; });
        int written = 0, writeErrors = 0;
        // Writing stops as soon as the reader returns, so every "wake" is counted in written and
        // must be read exactly once.
        for (int i = 0; i < 500 && firstResult.load() == -2; ++i) {
            // A write to a different FIFO during the wait must succeed too.
            writeErrors += put(otherFifo, "other") != 5;
            writeErrors += put(writerHandle, "wake") != 4;
            ++written;
            shortPause();
        }
        reader.join();
        QCOMPARE(writeErrors, 0);
        QVERIFY(firstResult.load() == 0 || firstResult.load() == 4);
        int got = firstResult.load() == 4 ? 1 : 0;
        // Any "wake" records left after the first read are drained without waiting, so the total
        // can be compared with written.
        while (get(readerHandle, 0).result == 4)
            ++got;
        QCOMPARE(got, written);
    }

    // One thread writes through one handle, another reads through a second:
    // every record read is whole and records arrive in order, with gaps only
    // where the writer overran the reader.
    void writerAndReaderThreadsKeepFraming()
    {
        const long readerHandle = bm()->open("hammer");
        const long writerHandle = bm()->open("hammer");
        constexpr uint32_t kRecords = 20000;
        std::atomic<bool> writerDone{false};
        std::atomic<int> writeErrors{0};
        std::thread writer([&] {
            for (uint32_t s = 0; s < kRecords; ++s) {
                if (put(writerHandle, framedRecord(s)) <= 0)
                    ++writeErrors;
                if (s % 32 == 0)
                    std::this_thread::yield();
            }
            writerDone = true;
        });
        int bad = 0, outOfOrder = 0, passed = 0, received = 0;
        int64_t last = -1;
        for (int i = 0; i < 10 * int(kRecords); ++i) {
            // done is read before the poll, so the loop ends only after an empty poll that started
            // once the writer had finished; records written in between are not lost.
            const bool done = writerDone.load();
            Got g = get(readerHandle, 1);
            if (g.result > 0) {
                uint32_t seq = 0;
                if (!checkFramed(g.bytes, &seq))
                    ++bad;
                else if (int64_t(seq) <= last)
                    ++outOfOrder;
                else
                    last = seq;
                ++received;
            } else if (g.result < 0) {
                // Records are at most 100 bytes against a 256-byte buffer, so a -1 here would be a
                // fault and passed must stay 0.
                ++passed;
            } else if (done) {
                break;
            }
        }
        writer.join();
        QCOMPARE(writeErrors.load(), 0);
        QCOMPARE(bad, 0);
        QCOMPARE(outOfOrder, 0);
        QCOMPARE(passed, 0);
        QVERIFY(received > 0);
        // An overrun reader falls back to the newest end, so the burst's last
        // records may be skipped; what comes after the burst arrives intact.
        QCOMPARE(put(writerHandle, framedRecord(kRecords)), framedRecord(kRecords).size());
        QCOMPARE(get(readerHandle, 0).bytes, framedRecord(kRecords));
        QCOMPARE(get(readerHandle, 0).result, 0);
    }

    // Threads opening, using and closing handles while another removes and
    // recreates the FIFO: every call gives a defined result.
    void openCloseAndCloseFifoConcurrently()
    {
        StdoutCapture out;  // the pool's "exists" messages
        std::atomic<bool> stop{false};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> users;
        for (int t = 0; t < 3; ++t) {
            users.emplace_back([&, t] {
                for (int i = 0; i < 100000 && !stop.load(); ++i) {
                    const long h = bm()->open("shared");
                    if (h == 0) {
                        shortPause();
                        continue;
                    }
                    const QByteArray rec = framedRecord(uint32_t(t * 1000 + i));
                    const int w = put(h, rec);
                    // A write may fail with -1 when close_fifo removed the FIFO in between; any
                    // other short result counts as unexpected.
                    if (w != rec.size() && w != -1)
                        ++unexpected;
                    const int r = get(h, 1).result;
                    if (r < -1)
                        ++unexpected;
                    if (bm()->close(h) != 0)
                        ++unexpected;
                    // A second close of the same handle must fail with -1.
                    if (bm()->close(h) != -1)
                        ++unexpected;
                }
            });
        }
        // 200 removals with 2 ms pauses run while the users are still working; stop then ends any
        // user that has not finished its loop.
        for (int round = 0; round < 200; ++round) {
            bm()->close_fifo("shared");
            shortPause();
        }
        stop = true;
        for (auto &t : users)
            t.join();
        QCOMPARE(unexpected.load(), 0);
        // After the storm the FIFO can still be opened and used normally.
        const long h = bm()->open("shared");
        QCOMPARE(put(h, "end"), 3);
        QCOMPARE(get(h, 0).bytes, QByteArray("end"));
    }
};

QTEST_GUILESS_MAIN(TestBuffManageThreads)
#include "test_buffmanage_threads.moc"
