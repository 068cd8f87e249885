/*
 * Exercises the record FIFO and its iterators through the plain C calls, checking results and the
 * exposed counters and positions after each step. Helpers wrap the FIFO and iterator in owning
 * pointers, so every test releases them on return even when a check fails early. From the tests'
 * arithmetic, each stored record takes its length plus 8 bytes of header, and writes that lack
 * room drop the oldest whole records. Each iterator keeps its own sequence and position, and reads
 * report a length, 0 when nothing is pending, or -1 when a record is passed over. A randomized
 * test compares everything against a model of that stream.
 */
#include <QtTest>
#include <memory>
#include <random>

#include "support/stdoutcapture.h"
#include "transport/fifo.h"

namespace {

// Lets std::unique_ptr release the FIFO through fifo_destroy when it goes out of scope.
struct FifoDeleter {
    void operator()(fifo_t *f) const { fifo_destroy(f); }
};
struct IterDeleter {
    void operator()(fifo_iter_t *i) const { fifo_iter_destroy(i); }
};
using FifoPtr = std::unique_ptr<fifo_t, FifoDeleter>;
using IterPtr = std::unique_ptr<fifo_iter_t, IterDeleter>;

// The pointer holds null when fifo_create refuses the arguments, which createChecksArguments
// compares against.
FifoPtr makeFifo(int capacity, int mode = 0)
{
    return FifoPtr(fifo_create(capacity, mode));
}

// Flags are applied before fifo_iter_join, and the newest-end tests rely on this; with zero flags
// the iterator is joined as created.
IterPtr joinIter(fifo_t *fifo, int flags = 0)
{
    IterPtr it(fifo_iter_create());
    if (flags != 0)
        iter_ctl(it.get(), 1, &flags);
    fifo_iter_join(fifo, it.get());
    return it;
}

// Deterministic bytes from seed and index, so a record can be rebuilt for comparison and different
// seeds give different contents.
QByteArray pattern(int len, int seed)
{
    QByteArray b(len, '\0');
    for (int i = 0; i < len; ++i)
        b[i] = static_cast<char>((seed * 31 + i * 7 + 1) & 0xFF);
    return b;
}

// Takes the record by value so string literals convert; their size excludes the terminating null,
// so "ab" writes 2 bytes.
int put(fifo_t *fifo, QByteArray rec, int *tag = nullptr)
{
    return fifo_write(fifo, rec.data(), rec.size(), tag);
}

// One read; the delivered bytes (or empty) and the result.
struct Got {
    int result;
    QByteArray bytes;
};

// Bytes are kept only for a positive result, so 0 and -1 both yield an empty array.
Got get(fifo_t *fifo, fifo_iter_t *it, int bufSize = 256)
{
    // The fill makes bytes the read did not write show up as 0xEE.
    QByteArray buf(bufSize, '\xEE');
    const int r = fifo_read(fifo, buf.data(), bufSize, it);
    return {r, r > 0 ? buf.left(r) : QByteArray()};
}

// The FIFO is passed as the argument of command 4, whose result the tests read as the count of
// bytes this iterator has not yet read.
int unread(fifo_t *fifo, fifo_iter_t *it)
{
    return iter_ctl(it, 4, fifo);
}

} // namespace

class TestFifo : public QObject
{
    Q_OBJECT
private slots:
    // Capacities below 9 are refused; mode 0 and odd modes are accepted, while 2 is not.
    void createChecksArguments_data()
    {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("created");
        QTest::newRow("below minimum") << 8 << 0 << false;
        QTest::newRow("negative") << -1 << 0 << false;
        QTest::newRow("minimum") << 9 << 0 << true;
        QTest::newRow("tagged") << 64 << 1 << true;
        QTest::newRow("odd mode") << 64 << 3 << true;
        QTest::newRow("even nonzero mode") << 64 << 2 << false;
    }
    void createChecksArguments()
    {
        QFETCH(int, capacity);
        QFETCH(int, mode);
        QFETCH(bool, created);
        FifoPtr f = makeFifo(capacity, mode);
        QCOMPARE(f != nullptr, created);
        if (f) {
            // A created FIFO is empty: both sequences and both byte counters start at zero.
            QCOMPARE(f->capacity, uint32_t(capacity));
            QCOMPARE(f->head_seq, 0u);
            QCOMPARE(f->tail_seq, 0u);
            QCOMPARE(f->written, 0u);
            QCOMPARE(f->dropped, 0u);
        }
    }

    // Capacity 9 leaves room for one 8-byte header and a single data byte.
    void minimumCapacityHoldsOneByte()
    {
        FifoPtr f = makeFifo(9);
        IterPtr it = joinIter(f.get());
        // Two bytes need 10 with the header, more than 9, so the write is refused.
        QCOMPARE(put(f.get(), "ab"), -1);
        QCOMPARE(put(f.get(), "a"), 1);
        QCOMPARE(put(f.get(), "b"), 1);  // drops "a"
        QCOMPARE(f->head_seq, 1u);
        // Dropping "a" frees its 1 byte plus 8 header bytes, so dropped counts 9.
        QCOMPARE(f->dropped, 9u);
        Got g = get(f.get(), it.get());
        QCOMPARE(g.result, 1);
        QCOMPARE(g.bytes, QByteArray("b"));
        QCOMPARE(get(f.get(), it.get()).result, 0);
    }

    void writeRefusesBadRecords_data()
    {
        QTest::addColumn<int>("len");
        QTest::addColumn<bool>("nullData");
        QTest::addColumn<int>("result");
        // With capacity 32 the largest record is 32 - 8 = 24 bytes.
        QTest::newRow("fits exactly") << 24 << false << 24;
        QTest::newRow("one too long") << 25 << false << -1;
        QTest::newRow("empty") << 0 << false << -1;
        QTest::newRow("negative") << -5 << false << -1;
        QTest::newRow("huge") << 0x7FFFFFFF << false << -1;
        QTest::newRow("null data") << 4 << true << -1;
    }
    void writeRefusesBadRecords()
    {
        QFETCH(int, len);
        QFETCH(bool, nullData);
        QFETCH(int, result);
        FifoPtr f = makeFifo(32);
        QByteArray data(32, 'x');
        QCOMPARE(fifo_write(f.get(), nullData ? nullptr : data.data(), len, nullptr), result);
        // Only a successful write advances the tail sequence; each refused case leaves it at 0.
        QCOMPARE(f->tail_seq, result > 0 ? 1u : 0u);
        QCOMPARE(fifo_write(nullptr, data.data(), 4, nullptr), -1);
    }

    void readRefusesBadArguments()
    {
        FifoPtr f = makeFifo(32);
        IterPtr it = joinIter(f.get());
        char buf[8];
        QCOMPARE(fifo_read(nullptr, buf, 8, it.get()), -1);
        QCOMPARE(fifo_read(f.get(), nullptr, 8, it.get()), -1);
        QCOMPARE(fifo_read(f.get(), buf, 0, it.get()), -1);
        QCOMPARE(fifo_read(f.get(), buf, 8, nullptr), -1);
        // With valid arguments and nothing written, the read returns 0 rather than -1.
        QCOMPARE(fifo_read(f.get(), buf, 8, it.get()), 0);
    }

    void overwriteDropsOldestWholeRecords()
    {
        // Each 8-byte record occupies 16 bytes, so two use 32 of the 40 and a third does not fit.
        FifoPtr f = makeFifo(40);
        IterPtr oldest = joinIter(f.get());
        QCOMPARE(put(f.get(), pattern(8, 1)), 8);
        QCOMPARE(put(f.get(), pattern(8, 2)), 8);
        QCOMPARE(f->head_seq, 0u);
        // Storing the third would need 48 bytes, so the oldest record is dropped and head_seq
        // moves to 1.
        QCOMPARE(put(f.get(), pattern(8, 3)), 8);
        QCOMPARE(f->head_seq, 1u);
        QCOMPARE(f->tail_seq, 3u);
        // Bytes count with headers: one dropped record is 16, and three written are 48.
        QCOMPARE(f->dropped, 16u);
        QCOMPARE(f->written, 48u);
        QCOMPARE(get(f.get(), oldest.get()).bytes, pattern(8, 2));
        QCOMPARE(get(f.get(), oldest.get()).bytes, pattern(8, 3));
        QCOMPARE(get(f.get(), oldest.get()).result, 0);
    }

    // The record header starts `before` bytes before the end of the data area.
    void headerAcrossTheEnd_data()
    {
        QTest::addColumn<int>("before");
        for (int k = 1; k <= 8; ++k)
            QTest::newRow(qPrintable(QString("header starts %1 before end").arg(k))) << k;
    }
    void headerAcrossTheEnd()
    {
        QFETCH(int, before);
        // The first record is sized so that record plus header ends exactly at cap - before; for
        // before = 3 that is 29 data bytes ending at 37.
        const int cap = 40;
        FifoPtr f = makeFifo(cap);
        IterPtr it = joinIter(f.get());
        QCOMPARE(put(f.get(), pattern(cap - before - 8, 9)), cap - before - 8);
        QCOMPARE(get(f.get(), it.get()).bytes, pattern(cap - before - 8, 9));
        QCOMPARE(f->tail_pos, uint32_t(cap - before));
        QCOMPARE(put(f.get(), pattern(10, 4)), 10);
        // The second record needs 18 bytes, so the tail wraps; for before = 3, (37 + 18) % 40 =
        // 15, and the header is split across the end.
        QCOMPARE(f->tail_pos, uint32_t((cap - before + 18) % cap));
        Got g = get(f.get(), it.get());
        QCOMPARE(g.result, 10);
        QCOMPARE(g.bytes, pattern(10, 4));
    }

    void newestEndReaderSeesOnlyLaterRecords()
    {
        FifoPtr f = makeFifo(64);
        put(f.get(), "old one");
        put(f.get(), "old two");
        // Joined at the newest end after two writes, the iterator skips both stored records.
        IterPtr newest = joinIter(f.get(), FIFO_ITER_NEWEST);
        QCOMPARE(get(f.get(), newest.get()).result, 0);
        // An iterator at the tail has no unread bytes.
        QCOMPARE(unread(f.get(), newest.get()), 0);
        put(f.get(), "fresh");
        QCOMPARE(get(f.get(), newest.get()).bytes, QByteArray("fresh"));
        QCOMPARE(get(f.get(), newest.get()).result, 0);
    }

    // A reader overrun by the writer resumes at its own end of the FIFO.
    void overrunReaderFallsBack_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("oldest end") << 0 << QByteArray("rec6");
        QTest::newRow("newest end") << int(FIFO_ITER_NEWEST) << QByteArray();
    }
    void overrunReaderFallsBack()
    {
        QFETCH(int, flags);
        QFETCH(QByteArray, expected);
        // Three 4-byte records take 3 × 12 = 36 bytes.
        FifoPtr f = makeFifo(36);  // three 4-byte records fit
        IterPtr it = joinIter(f.get(), flags);
        put(f.get(), "rec0");
        QCOMPARE(get(f.get(), it.get()).bytes, QByteArray("rec0"));
        for (int i = 1; i <= 8; ++i)
            put(f.get(), QByteArray("rec") + QByteArray::number(i));
        // Nine records, sequences 0 to 8, were written and only the last three fit, so the head is
        // at 6 while the reader still sits at 1.
        QCOMPARE(f->head_seq, 6u);
        Got g = get(f.get(), it.get());
        QCOMPARE(g.bytes, expected);
        // The newest-end reader finds nothing, and its empty expectation has size 0, which matches
        // the 0 result.
        QCOMPARE(g.result, expected.size());
    }

    void shortBufferPassesRecordOver()
    {
        FifoPtr f = makeFifo(64);
        IterPtr it = joinIter(f.get());
        put(f.get(), pattern(12, 1));
        put(f.get(), pattern(5, 2));
        // The 12-byte record does not fit the 8-byte buffer; it is passed over with -1 and the
        // next read moves on.
        QCOMPARE(get(f.get(), it.get(), 8).result, -1);
        Got g = get(f.get(), it.get(), 8);
        QCOMPARE(g.result, 5);
        QCOMPARE(g.bytes, pattern(5, 2));
        QCOMPARE(get(f.get(), it.get(), 8).result, 0);
    }

    void severalReadersSeeOneStream()
    {
        FifoPtr f = makeFifo(128);
        std::vector<IterPtr> readers;
        for (int i = 0; i < 3; ++i)
            readers.push_back(joinIter(f.get()));
        for (int r = 0; r < 5; ++r)
            put(f.get(), pattern(3 + r, r));
        // Each reader consumes the stream independently; reading it through one iterator does not
        // consume it for the others.
        for (auto &it : readers) {
            for (int r = 0; r < 5; ++r)
                QCOMPARE(get(f.get(), it.get()).bytes, pattern(3 + r, r));
            QCOMPARE(get(f.get(), it.get()).result, 0);
        }
    }

    void tagsFilterRecords()
    {
        FifoPtr f = makeFifo(128, FIFO_MODE_TAGGED);
        IterPtr filtered = joinIter(f.get());
        IterPtr all = joinIter(f.get(), FIFO_ITER_ALL_TAGS);
        int two = 2;
        // Command 3 sets the tag this iterator accepts; here only tag 2.
        QCOMPARE(iter_ctl(filtered.get(), 3, &two), 0);
        int one = 1;
        put(f.get(), "from one", &one);
        put(f.get(), "from two", &two);
        put(f.get(), "untagged");

        // The tag-1 record does not match the filter and is passed over with -1.
        QCOMPARE(get(f.get(), filtered.get()).result, -1);
        int last = -1;
        // Command 2 reports the tag of the record just handled, here the passed-over tag 1.
        QCOMPARE(iter_ctl(filtered.get(), 2, &last), 0);
        QCOMPARE(last, 1);
        QCOMPARE(get(f.get(), filtered.get()).bytes, QByteArray("from two"));
        QCOMPARE(get(f.get(), filtered.get()).result, -1);  // tag 0
        QCOMPARE(get(f.get(), filtered.get()).result, 0);

        QCOMPARE(get(f.get(), all.get()).bytes, QByteArray("from one"));
        QCOMPARE(get(f.get(), all.get()).bytes, QByteArray("from two"));
        QCOMPARE(get(f.get(), all.get()).bytes, QByteArray("untagged"));
        // The untagged record reports tag 0.
        iter_ctl(all.get(), 2, &last);
        QCOMPARE(last, 0);
    }

    void untaggedFifoIgnoresTags()
    {
        FifoPtr f = makeFifo(64);
        IterPtr it = joinIter(f.get());
        int filter = 7, tag = 3;
        // In a FIFO created with mode 0, the filter and the write tag have no effect: the record
        // arrives and reports tag 0.
        iter_ctl(it.get(), 3, &filter);
        put(f.get(), "rec", &tag);
        QCOMPARE(get(f.get(), it.get()).bytes, QByteArray("rec"));
        int last = -1;
        iter_ctl(it.get(), 2, &last);
        QCOMPARE(last, 0);
    }

    void partsDeliverLongRecords()
    {
        FifoPtr f = makeFifo(64);
        // With FIFO_ITER_PARTS, a record longer than the buffer is delivered in pieces rather than
        // passed over.
        IterPtr it = joinIter(f.get(), FIFO_ITER_PARTS);
        put(f.get(), "0123456789");
        put(f.get(), "next");
        QCOMPARE(get(f.get(), it.get(), 4).bytes, QByteArray("0123"));
        QVERIFY(it->in_progress);
        QCOMPARE(get(f.get(), it.get(), 4).bytes, QByteArray("4567"));
        // The last piece carries the remaining 2 of the 10 bytes, and in_progress then clears.
        QCOMPARE(get(f.get(), it.get(), 4).bytes, QByteArray("89"));
        QVERIFY(!it->in_progress);
        QCOMPARE(get(f.get(), it.get(), 4).bytes, QByteArray("next"));
        QCOMPARE(get(f.get(), it.get(), 4).result, 0);
    }

    void partsPassedOverWhenFilterChanges()
    {
        FifoPtr f = makeFifo(64, FIFO_MODE_TAGGED);
        IterPtr it = joinIter(f.get(), FIFO_ITER_PARTS);
        int tag = 5;
        iter_ctl(it.get(), 3, &tag);
        put(f.get(), "abcdefghij", &tag);
        put(f.get(), "tail", &tag);
        QCOMPARE(get(f.get(), it.get(), 4).bytes, QByteArray("abcd"));
        int other = 6;
        // The filter changes while "abcdefghij" is half delivered, and the two reads under filter
        // 6 return -1 and leave no record in progress.
        iter_ctl(it.get(), 3, &other);
        QCOMPARE(get(f.get(), it.get(), 4).result, -1);
        QCOMPARE(get(f.get(), it.get(), 4).result, -1);
        QVERIFY(!it->in_progress);
        iter_ctl(it.get(), 3, &tag);
        QCOMPARE(get(f.get(), it.get(), 4).bytes, QByteArray("tail"));
    }

    // The writer overwrites a record while it is delivered in parts: the rest
    // of it is abandoned and the reader resumes at a record still stored.
    void partsAbandonedWhenOverwritten()
    {
        FifoPtr f = makeFifo(40);
        IterPtr it = joinIter(f.get(), FIFO_ITER_PARTS);
        put(f.get(), pattern(20, 1));
        QCOMPARE(get(f.get(), it.get(), 6).bytes, pattern(20, 1).left(6));
        // Two records of 20 + 8 = 28 bytes exceed the capacity of 40, so the partly read record is
        // dropped.
        put(f.get(), pattern(20, 2));  // drops the record in progress
        // The buffer is large enough for the whole surviving record, which arrives from its start.
        Got g = get(f.get(), it.get(), 32);
        QCOMPARE(g.bytes, pattern(20, 2));
        QVERIFY(!it->in_progress);
    }

    void allTagsDeliversLongRecordInParts()
    {
        FifoPtr f = makeFifo(64);
        IterPtr it = joinIter(f.get(), FIFO_ITER_ALL_TAGS);
        // Without FIFO_ITER_PARTS, the FIFO_ITER_ALL_TAGS flag also yields the 6-byte record in
        // pieces of 4 and 2.
        put(f.get(), "abcdef");
        QCOMPARE(get(f.get(), it.get(), 4).bytes, QByteArray("abcd"));
        QCOMPARE(get(f.get(), it.get(), 4).bytes, QByteArray("ef"));
        QCOMPARE(get(f.get(), it.get(), 4).result, 0);
    }

    void unreadBytes()
    {
        // Each 1-byte record is 9 bytes with its header, so three fill all 27 bytes and the tail
        // returns to position 0.
        FifoPtr f = makeFifo(27);  // three 1-byte records fill it exactly
        IterPtr it = joinIter(f.get());
        QCOMPARE(unread(f.get(), it.get()), 0);
        put(f.get(), "a");
        put(f.get(), "b");
        // Two stored records are 2 × 9 = 18 unread bytes.
        QCOMPARE(unread(f.get(), it.get()), 18);
        put(f.get(), "c");
        // position equals the tail with records pending: the whole ring
        QCOMPARE(f->tail_pos, 0u);
        QCOMPARE(unread(f.get(), it.get()), 27);
        QCOMPARE(get(f.get(), it.get()).bytes, QByteArray("a"));
        // tail behind the reader's position
        QCOMPARE(unread(f.get(), it.get()), 18);
        IterPtr late = joinIter(f.get(), FIFO_ITER_NEWEST);
        // Joined at the newest end, the iterator starts at the tail with nothing unread.
        QCOMPARE(unread(f.get(), late.get()), 0);
    }

    void controlCalls()
    {
        FifoPtr f = makeFifo(16);
        int v = -1;
        // Command 0 reads the FIFO's setting, which starts at 0; command 1 writes it, accepting 1
        // and refusing 4.
        QCOMPARE(fifo_ctl(f.get(), 0, &v), 0);
        QCOMPARE(v, 0);
        v = 1;
        QCOMPARE(fifo_ctl(f.get(), 1, &v), 0);
        v = 4;
        QCOMPARE(fifo_ctl(f.get(), 1, &v), -1);
        QCOMPARE(fifo_ctl(f.get(), 0, &v), 0);
        // The refused value leaves the earlier setting in place.
        QCOMPARE(v, 1);
        // Unknown commands, a null FIFO and a null argument are all refused with -1.
        QCOMPARE(fifo_ctl(f.get(), 9, &v), -1);
        QCOMPARE(fifo_ctl(nullptr, 0, &v), -1);
        QCOMPARE(fifo_ctl(f.get(), 0, nullptr), -1);

        IterPtr it(fifo_iter_create());
        QCOMPARE(it->flags, 0u);
        int flags = 1;
        // A flag value of 1 is refused for iterators, while FIFO_ITER_NEWEST | FIFO_ITER_PARTS is
        // accepted and read back by command 0.
        QCOMPARE(iter_ctl(it.get(), 1, &flags), -1);
        flags = FIFO_ITER_NEWEST | FIFO_ITER_PARTS;
        QCOMPARE(iter_ctl(it.get(), 1, &flags), 0);
        flags = 0;
        QCOMPARE(iter_ctl(it.get(), 0, &flags), 0);
        QCOMPARE(flags, FIFO_ITER_NEWEST | FIFO_ITER_PARTS);
        QCOMPARE(iter_ctl(it.get(), 5, &flags), -1);
        QCOMPARE(iter_ctl(nullptr, 0, &flags), -1);
        QCOMPARE(fifo_iter_join(nullptr, it.get()), -1);
        QCOMPARE(fifo_iter_join(f.get(), nullptr), -1);
        // Both destroy calls are given null and must simply return.
        fifo_destroy(nullptr);
        fifo_iter_destroy(nullptr);
    }

    // Random writes and reads against a model of the record stream, for small
    // capacities where records and headers wrap at every possible byte.
    void wrapAroundSmallCapacities_data()
    {
        QTest::addColumn<int>("capacity");
        for (int cap : {9, 10, 11, 12, 13, 15, 16, 17, 19, 23, 24, 25, 31, 32, 33, 40, 57, 64, 100})
            QTest::newRow(qPrintable(QString("capacity %1").arg(cap))) << cap;
    }
    void wrapAroundSmallCapacities()
    {
        QFETCH(int, capacity);
        FifoPtr f = makeFifo(capacity);
        // Model of each reader: whether it falls back to the newest end, its buffer size, and the
        // sequence it should read next.
        struct Reader {
            IterPtr it;
            bool newest;
            int bufSize;
            uint32_t seq;
        };
        std::vector<Reader> readers;
        readers.push_back({joinIter(f.get()), false, capacity, 0});
        readers.push_back({joinIter(f.get(), FIFO_ITER_NEWEST), true, capacity, 0});
        // This reader's buffer is a third of the capacity, so longer records must come back as -1.
        readers.push_back({joinIter(f.get()), false, std::max(1, capacity / 3), 0});

        std::vector<QByteArray> records;  // by sequence
        uint32_t head = 0;
        // Bytes the model expects in the ring, headers included.
        int inUse = 0;
        // Seeding with the capacity keeps each data row repeatable.
        std::mt19937 rng{uint32_t(capacity)};
        const int maxLen = capacity - 8;
        for (int step = 0; step < 3000; ++step) {
            // About two steps in three write; the rest read through a randomly chosen reader.
            if (rng() % 3 != 0) {
                // Lengths run from 1 to capacity - 8, so every write fits an empty ring and must
                // succeed.
                const int len = 1 + int(rng() % uint32_t(maxLen));
                QByteArray rec = pattern(len, step);
                QCOMPARE(put(f.get(), rec), len);
                records.push_back(rec);
                inUse += len + 8;
                // Like the FIFO, the model drops whole records from the head until the new one
                // fits; for capacity 9 each write pushes out the previous record.
                while (inUse > capacity) {
                    inUse -= records[head].size() + 8;
                    ++head;
                }
                QCOMPARE(f->head_seq, head);
                // Bytes written minus bytes dropped must equal what the model holds.
                QCOMPARE(f->written - f->dropped, uint32_t(inUse));
                QVERIFY(f->head_pos < f->capacity && f->tail_pos < f->capacity);
                continue;
            }
            Reader &r = readers[rng() % readers.size()];
            const uint32_t tail = uint32_t(records.size());
            // A reader overtaken by the head resumes at the tail if it reads from the newest end,
            // and otherwise at the head.
            if (r.seq < head)
                r.seq = r.newest ? tail : head;
            Got g = get(f.get(), r.it.get(), r.bufSize);
            if (r.seq == tail) {
                QCOMPARE(g.result, 0);
            } else if (records[r.seq].size() > r.bufSize) {
                QCOMPARE(g.result, -1);
                ++r.seq;
            } else {
                QCOMPARE(g.bytes, records[r.seq]);
                ++r.seq;
            }
            // The iterator's own sequence must match the model after every read.
            QCOMPARE(r.it->seq, r.seq);
        }
    }

    // An iterator used on a FIFO it was not joined to finds no valid header
    // at its position: it resynchronises and nothing outside the data area
    // is touched.
    void foreignIteratorStaysInside()
    {
        FifoPtr a = makeFifo(64);
        IterPtr it = joinIter(a.get(), FIFO_ITER_ALL_TAGS);
        put(a.get(), "a");
        put(a.get(), "b");
        QCOMPARE(get(a.get(), it.get()).bytes, QByteArray("a"));  // pos 9, seq 1

        FifoPtr b = makeFifo(64);
        // Each 0xFF record takes 28 bytes, and both fit in 64 without a drop.
        put(b.get(), QByteArray(20, '\xFF'));
        put(b.get(), QByteArray(20, '\xFF'));
        // The read gets -1 and the sequence is reset to 0, after which the next read delivers the
        // first record of the second FIFO.
        QCOMPARE(get(b.get(), it.get(), 200).result, -1);
        QCOMPARE(it->seq, 0u);
        QCOMPARE(get(b.get(), it.get(), 200).bytes, QByteArray(20, '\xFF'));
    }

    void counterWrapKeepsReadersInStep()
    {
        FifoPtr f = makeFifo(64);
        // As after 2^32 records: sequences about to wrap.
        f->head_seq = f->tail_seq = 0xFFFFFFFEu;
        // The iterator is joined after the counters are set, so it starts at the near-wrap
        // sequence.
        IterPtr it = joinIter(f.get());
        for (int i = 0; i < 5; ++i)
            put(f.get(), pattern(4, i));
        // 0xFFFFFFFE plus five writes wraps to 3; five 12-byte records fit in 64, so none is
        // dropped.
        QCOMPARE(f->tail_seq, 3u);
        for (int i = 0; i < 5; ++i)
            QCOMPARE(get(f.get(), it.get()).bytes, pattern(4, i));
        QCOMPARE(get(f.get(), it.get()).result, 0);
    }
};

// Provides main() for the test class without creating a GUI application.
QTEST_GUILESS_MAIN(TestFifo)
#include "test_fifo.moc"
