// The FIFO record layer under a random sequence of writes and reads by
// three readers (whole records, records in parts, newest-first). Whatever a
// reader gets back is a record exactly as it was written, newer than the
// last one it got; records it misses are skipped cleanly (-1 or gone).
#include "fuzz_common.h"
#include "transport/fifo.h"

#include <cstring>
#include <vector>

namespace {
constexpr int kMinCapacity = 32;
constexpr int kMaxCapacity = 4096;
constexpr int kIdBytes = 9;   // id (4), length (4), tag (1)

QByteArray record(uint32_t id, int len, int tag)
{
    QByteArray r(len, '\0');
    std::memcpy(r.data(), &id, 4);
    std::memcpy(r.data() + 4, &len, 4);
    r[8] = static_cast<char>(tag);
    for (int i = kIdBytes; i < len; ++i)
        r[i] = static_cast<char>((id * 31u + static_cast<uint32_t>(i)) & 0xFF);
    return r;
}

struct Reader {
    fifo_iter_t *iter = nullptr;
    bool parts = false;
    bool tagFiltered = false;    // tagged FIFO, filter 0: only tag-0 records
    int64_t lastId = -1;
    QByteArray assembly;         // parts reader: the record so far
};

// A complete record as delivered: must be one that was written, in order.
void check_record(Reader &r, const QByteArray &rec, uint32_t nextId)
{
    FUZZ_CHECK(rec.size() >= kIdBytes);
    uint32_t id = 0;
    int len = 0;
    std::memcpy(&id, rec.constData(), 4);
    std::memcpy(&len, rec.constData() + 4, 4);
    FUZZ_CHECK(len == rec.size());
    FUZZ_CHECK(id < nextId);
    FUZZ_CHECK(static_cast<int64_t>(id) > r.lastId);
    FUZZ_CHECK(rec == record(id, len, rec[8]));
    if (r.tagFiltered)
        FUZZ_CHECK(rec[8] == 0);
    r.lastId = id;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::silence_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input in(data, size);
    const int capacity = kMinCapacity + in.u16() % (kMaxCapacity - kMinCapacity + 1);
    const bool tagged = (in.byte() & 1) != 0;
    fifo_t *fifo = fifo_create(capacity, tagged ? FIFO_MODE_TAGGED : 0);
    FUZZ_CHECK(fifo != nullptr);

    Reader readers[3];
    const int flags[3] = {FIFO_ITER_ALL_TAGS, FIFO_ITER_PARTS, FIFO_ITER_NEWEST | FIFO_ITER_ALL_TAGS};
    for (int i = 0; i < 3; ++i) {
        readers[i].iter = fifo_iter_create();
        int f = flags[i];
        FUZZ_CHECK(iter_ctl(readers[i].iter, 1, &f) == 0);
        int filter = 0;
        iter_ctl(readers[i].iter, 3, &filter);
        readers[i].parts = (f & FIFO_ITER_PARTS) != 0;
        readers[i].tagFiltered = tagged && !(f & FIFO_ITER_ALL_TAGS);
        fifo_iter_join(fifo, readers[i].iter);
    }

    uint32_t nextId = 0;
    std::vector<char> buf(static_cast<size_t>(capacity));
    while (!in.empty()) {
        const uint8_t op = in.byte();
        if (op < 128) {
            // Write: length from the input, at least the identity bytes.
            const int maxLen = capacity - FIFO_RECORD_HEADER_SIZE;
            const int len = kIdBytes + in.u16() % (maxLen - kIdBytes + 1);
            int tag = op & 1;
            QByteArray rec = record(nextId, len, tag);
            FUZZ_CHECK(fifo_write(fifo, rec.data(), len, &tag) == len);
            ++nextId;
            continue;
        }
        Reader &r = readers[op % 3];
        // Room offered: whole records for the whole-record readers, small
        // pieces for the parts reader.
        const int room = r.parts ? 1 + in.byte() % 64 : capacity;
        // A record in progress that the writer has overwritten is gone; the
        // reader resumes at a stored record.
        if (r.iter->in_progress && static_cast<int32_t>(r.iter->seq - fifo->head_seq) < 0)
            r.assembly.clear();
        const int n = fifo_read(fifo, buf.data(), room, r.iter);
        FUZZ_CHECK(n >= -1 && n <= room);
        if (n == -1) {
            r.assembly.clear();
            continue;
        }
        if (n == 0)
            continue;
        r.assembly.append(buf.data(), n);
        if (!r.iter->in_progress) {
            check_record(r, r.assembly, nextId);
            r.assembly.clear();
        }
    }
    for (Reader &r : readers)
        fifo_iter_destroy(r.iter);
    fifo_destroy(fifo);
    return 0;
}
