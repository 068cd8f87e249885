/*
 * Implements rings of variable-length records and a process-wide list of named rings that threads
 * share. Each record is an 8-byte header (tag, then length) followed by its payload. Records are
 * written at tail_pos and may wrap past the end of the data area. A writer drops whole records
 * from head_pos to make room. Each reader's iterator keeps its own sequence and position, so
 * fifo_read can tell when the writer has overtaken it and resynchronise. Pool entries are linked
 * under g_pool_mutex and locked one by one. An entry is freed only once it is out of the pool and
 * its users count is zero, and handles find their entry by pointer plus serial.
 */
#include "transport/fifo.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace {

// The header size as a uint32_t, so ring arithmetic against capacity stays unsigned.
constexpr uint32_t kHeaderSize = FIFO_RECORD_HEADER_SIZE;
constexpr long kNsPerSecond = 1000000000L;
constexpr long kNsPerMs = 1000000L;
constexpr long kNsPerUs = 1000L;
constexpr int kMsPerSecond = 1000;

// A memset the compiler may not drop as a dead store before free().
void *(*const volatile wipe_bytes)(void *, int, size_t) = std::memset;

// The data area starts right after the fifo_t struct, in the one allocation made by fifo_create.
char *fifo_data(fifo_t *fifo)
{
    return reinterpret_cast<char *>(fifo + 1);
}

const char *fifo_data(const fifo_t *fifo)
{
    return reinterpret_cast<const char *>(fifo + 1);
}

// pos < capacity; any count. The result is always inside the data area.
uint32_t ring_advance(const fifo_t *fifo, uint32_t pos, uint32_t count)
{
    // Widened to 64 bits so pos + count cannot wrap before the modulo; e.g. capacity 16, pos 12,
    // count 8 gives 20 % 16 = 4.
    return static_cast<uint32_t>((static_cast<uint64_t>(pos) + count) % fifo->capacity);
}

// Copies count (<= capacity) bytes out of the ring starting at pos, in at
// most two blocks, never touching memory outside the data area.
void ring_copy_out(const fifo_t *fifo, uint32_t pos, char *dst, uint32_t count)
{
    // first is the part that fits before the end of the data area; e.g. capacity 16, pos 14, count
    // 5 copies 2 bytes from offset 14, then 3 from offset 0.
    const uint32_t first = count < fifo->capacity - pos ? count : fifo->capacity - pos;
    std::memcpy(dst, fifo_data(fifo) + pos, first);
    if (count > first)
        std::memcpy(dst + first, fifo_data(fifo), count - first);
}

void ring_copy_in(fifo_t *fifo, uint32_t pos, const char *src, uint32_t count)
{
    // Same split as ring_copy_out, but copying into the ring.
    const uint32_t first = count < fifo->capacity - pos ? count : fifo->capacity - pos;
    std::memcpy(fifo_data(fifo) + pos, src, first);
    if (count > first)
        std::memcpy(fifo_data(fifo), src + first, count - first);
}

// In-memory form of a record header; on the ring it is 4 bytes of tag followed by 4 bytes of
// length, both in host byte order.
struct RecordHeader {
    uint32_t tag;
    uint32_t length;
};

// The header may straddle the end of the data area at any byte, so it is
// gathered into a local buffer rather than read in place.
RecordHeader read_header(const fifo_t *fifo, uint32_t pos)
{
    char raw[kHeaderSize];
    ring_copy_out(fifo, pos, raw, kHeaderSize);
    RecordHeader h;
    std::memcpy(&h.tag, raw, sizeof(h.tag));
    std::memcpy(&h.length, raw + sizeof(h.tag), sizeof(h.length));
    return h;
}

void write_header(fifo_t *fifo, uint32_t pos, uint32_t tag, uint32_t length)
{
    char raw[kHeaderSize];
    std::memcpy(raw, &tag, sizeof(tag));
    std::memcpy(raw + sizeof(tag), &length, sizeof(length));
    ring_copy_in(fifo, pos, raw, kHeaderSize);
}

// Sequence a comes before b, allowing for 32-bit wrap-around.
bool seq_before(uint32_t a, uint32_t b)
{
    // Casting the unsigned difference to signed gives the distance modulo 2^32; e.g. a =
    // 0xFFFFFFFF and b = 1 give a - b = 0xFFFFFFFE, read as -2, so a comes first although it is
    // larger. This holds while the two are less than 2^31 apart.
    return static_cast<int32_t>(a - b) < 0;
}

uint32_t bytes_in_use(const fifo_t *fifo)
{
    // Both counters wrap, but their unsigned difference is still the number of bytes stored; e.g.
    // written 5 and dropped 0xFFFFFFFD give 8.
    return fifo->written - fifo->dropped;
}

bool valid_mode(int mode)
{
    // Accepts 0 or any value with bit 0 set; the other bits are stored as given.
    return mode == 0 || (mode & FIFO_MODE_TAGGED) != 0;
}

// Removes the oldest record by moving head past its header and payload. The caller must ensure
// head_seq != tail_seq, so that head_pos points at a real header.
void drop_oldest(fifo_t *fifo)
{
    const RecordHeader h = read_header(fifo, fifo->head_pos);
    const uint32_t size = kHeaderSize + h.length;
    fifo->head_pos = ring_advance(fifo, fifo->head_pos, size);
    fifo->head_seq += 1;
    fifo->dropped += size;
}

// Either to the tail, so the reader sees only records written from now on, or to the oldest stored
// record; any partial delivery is dropped.
void iter_move_to(const fifo_t *fifo, fifo_iter_t *iter, bool newest)
{
    iter->seq = newest ? fifo->tail_seq : fifo->head_seq;
    iter->pos = newest ? fifo->tail_pos : fifo->head_pos;
    iter->in_progress = 0;
}

void iter_finish_record(fifo_iter_t *iter)
{
    iter->in_progress = 0;
    iter->seq += 1;
}

// Next piece of a record being delivered in parts.
int read_next_piece(fifo_t *fifo, char *buf, uint32_t n, fifo_iter_t *iter)
{
    // A piece is bounded by what is left of the record and by the caller's buffer; e.g. length
    // 100, 64 done and n 64 give a chunk of 36.
    const uint32_t remaining = iter->progress_len - iter->progress_done;
    const uint32_t chunk = remaining < n ? remaining : n;
    // progress_tag holds the filter that was in force when the record began. If the filter has
    // changed since, the rest of the record is skipped, unless the iterator takes all tags. pos
    // still advances, so the next header stays aligned.
    const bool pass_over = (iter->flags & FIFO_ITER_ALL_TAGS) == 0
                           && iter->tag_filter != iter->progress_tag;
    if (!pass_over)
        ring_copy_out(fifo, iter->pos, buf, chunk);
    iter->pos = ring_advance(fifo, iter->pos, chunk);
    iter->progress_done += chunk;
    if (iter->progress_done >= iter->progress_len)
        iter_finish_record(iter);
    // -1 means a piece was used up without being copied; the caller reads again to continue.
    return pass_over ? -1 : static_cast<int>(chunk);
}

int read_new_record(fifo_t *fifo, char *buf, uint32_t n, fifo_iter_t *iter)
{
    const RecordHeader h = read_header(fifo, iter->pos);
    // fifo_write only stores lengths from 1 to capacity - 8, so any other length shows that
    // iter->pos is not at a header.
    if (h.length == 0 || h.length > fifo->capacity - kHeaderSize) {
        // Not a record header: the iterator does not belong to this FIFO's
        // stream. Resynchronise instead of copying past the data area.
        iter_move_to(fifo, iter, (iter->flags & FIFO_ITER_NEWEST) != 0);
        return -1;
    }
    iter->pos = ring_advance(fifo, iter->pos, kHeaderSize);
    iter->last_tag = h.tag;

    // In an untagged FIFO every record matches; in a tagged one only records whose tag equals the
    // reader's filter match.
    const bool matches = (fifo->mode & FIFO_MODE_TAGGED) == 0 || h.tag == iter->tag_filter;
    const bool all_tags = (iter->flags & FIFO_ITER_ALL_TAGS) != 0;
    const bool parts = (iter->flags & FIFO_ITER_PARTS) != 0;
    // A record is skipped when it does not match, or when it matches but is longer than n and
    // parts are off. The whole payload is passed over, so the next call lands on a header. With
    // ALL_TAGS nothing is skipped, so a long record then comes in parts even without
    // FIFO_ITER_PARTS.
    if (!all_tags && !(matches && (h.length <= n || parts))) {
        iter->pos = ring_advance(fifo, iter->pos, h.length);
        iter_finish_record(iter);
        return -1;
    }
    // The whole record fits, so it is copied in one call and the iterator moves to the next
    // sequence.
    if (h.length <= n) {
        ring_copy_out(fifo, iter->pos, buf, h.length);
        iter->pos = ring_advance(fifo, iter->pos, h.length);
        iter_finish_record(iter);
        return static_cast<int>(h.length);
    }
    // The record is longer than n, so the first n bytes go out now and read_next_piece sends the
    // rest on later calls; e.g. length 100 and n 64 return 64 and leave progress_done at 64.
    ring_copy_out(fifo, iter->pos, buf, n);
    iter->pos = ring_advance(fifo, iter->pos, n);
    iter->in_progress = 1;
    iter->progress_len = h.length;
    iter->progress_done = n;
    iter->progress_tag = iter->tag_filter;
    return static_cast<int>(n);
}

} // namespace

// Header and data area come from one zeroed block, so all counters and positions start at 0 and
// the FIFO is empty (head_seq == tail_seq). Returns null for a capacity below 9, a bad mode, a
// size that would overflow size_t, or a failed allocation.
fifo_t *fifo_create(int capacity, int mode)
{
    if (capacity < FIFO_MIN_CAPACITY || !valid_mode(mode))
        return nullptr;
    if (static_cast<uint64_t>(capacity) > SIZE_MAX - sizeof(fifo_t))
        return nullptr;
    void *mem = std::calloc(1, sizeof(fifo_t) + static_cast<size_t>(capacity));
    if (mem == nullptr)
        return nullptr;
    fifo_t *fifo = static_cast<fifo_t *>(mem);
    fifo->mode = static_cast<uint32_t>(mode);
    fifo->capacity = static_cast<uint32_t>(capacity);
    return fifo;
}

void fifo_destroy(fifo_t *fifo)
{
    if (fifo == nullptr)
        return;
    // The size is computed from capacity before the wipe zeroes that field.
    wipe_bytes(fifo, 0, sizeof(fifo_t) + fifo->capacity);
    std::free(fifo);
}

int fifo_write(fifo_t *fifo, char *data, int len, int *tag)
{
    if (fifo == nullptr || data == nullptr || len <= 0)
        return -1;
    // Compared this way round so that len + 8 cannot overflow.
    if (static_cast<uint32_t>(len) > fifo->capacity - kHeaderSize)
        return -1;
    // Header plus payload; the check above keeps this at or below capacity.
    const uint32_t need = static_cast<uint32_t>(len) + kHeaderSize;
    // Drops the oldest records until need fits; e.g. capacity 32, 24 bytes in use and need 16 drop
    // records until at least 16 bytes are free. The loop also stops once the ring is empty, and
    // then any need up to capacity fits.
    while (need > fifo->capacity - bytes_in_use(fifo) && fifo->head_seq != fifo->tail_seq)
        drop_oldest(fifo);

    // An untagged FIFO, or a null tag, stores tag 0.
    const bool tagged = (fifo->mode & FIFO_MODE_TAGGED) != 0 && tag != nullptr;
    write_header(fifo, fifo->tail_pos, tagged ? static_cast<uint32_t>(*tag) : 0u,
                 static_cast<uint32_t>(len));
    fifo->tail_pos = ring_advance(fifo, fifo->tail_pos, kHeaderSize);
    ring_copy_in(fifo, fifo->tail_pos, data, static_cast<uint32_t>(len));
    fifo->tail_pos = ring_advance(fifo, fifo->tail_pos, static_cast<uint32_t>(len));
    // written and tail_seq change only after the payload is in place, so tail_seq counts only
    // complete records.
    fifo->written += need;
    fifo->tail_seq += 1;
    return len;
}

int fifo_read(fifo_t *fifo, char *buf, int n, fifo_iter_t *iter)
{
    if (fifo == nullptr || buf == nullptr || n <= 0 || iter == nullptr)
        return -1;
    // The writer overwrote this reader's record (or the iterator does not
    // belong to this FIFO): resume at a record that is still stored.
    if (seq_before(iter->seq, fifo->head_seq) || seq_before(fifo->tail_seq, iter->seq)
        || iter->pos >= fifo->capacity)
        iter_move_to(fifo, iter, (iter->flags & FIFO_ITER_NEWEST) != 0);
    // The reader has caught up with the writer, so 0 is returned and the iterator does not move.
    if (iter->seq == fifo->tail_seq) {
        iter->in_progress = 0;
        return 0;
    }
    const uint32_t room = static_cast<uint32_t>(n);
    // Continue a record that is part delivered; otherwise a header is expected at iter->pos.
    if (iter->in_progress)
        return read_next_piece(fifo, buf, room, iter);
    return read_new_record(fifo, buf, room, iter);
}

// Op 1 only changes how later writes and reads treat tags; stored records keep the tag they were
// written with.
int fifo_ctl(fifo_t *fifo, int op, int *value)
{
    if (fifo == nullptr || value == nullptr)
        return -1;
    switch (op) {
    case 0:
        *value = static_cast<int>(fifo->mode);
        return 0;
    case 1:
        if (!valid_mode(*value))
            return -1;
        fifo->mode = static_cast<uint32_t>(*value);
        return 0;
    default:
        return -1;
    }
}

// A zeroed iterator (flags, filter, seq and pos all 0); fifo_iter_join places it at a FIFO's
// current counters.
fifo_iter_t *fifo_iter_create()
{
    return static_cast<fifo_iter_t *>(std::calloc(1, sizeof(fifo_iter_t)));
}

void fifo_iter_destroy(fifo_iter_t *iter)
{
    std::free(iter);
}

int fifo_iter_join(fifo_t *fifo, fifo_iter_t *iter)
{
    if (fifo == nullptr || iter == nullptr)
        return -1;
    iter_move_to(fifo, iter, (iter->flags & FIFO_ITER_NEWEST) != 0);
    return 0;
}

int iter_ctl(fifo_iter_t *iter, int op, void *arg)
{
    if (iter == nullptr || arg == nullptr)
        return -1;
    int *value = static_cast<int *>(arg);
    switch (op) {
    case 0:
        *value = static_cast<int>(iter->flags);
        return 0;
    case 1:
        // Accepts 0 or any value with one of bits 1 to 3 set; the whole value, other bits
        // included, becomes the flags.
        if (*value != 0 && (*value & FIFO_ITER_FLAG_MASK) == 0)
            return -1;
        iter->flags = static_cast<uint32_t>(*value);
        return 0;
    case 2:
        *value = static_cast<int>(iter->last_tag);
        return 0;
    case 3:
        iter->tag_filter = static_cast<uint32_t>(*value);
        return 0;
    case 4: {
        const fifo_t *fifo = static_cast<const fifo_t *>(arg);
        // Unread bytes are the distance from the reader's position forward to the tail; e.g.
        // capacity 100, pos 90 and tail_pos 10 give 10 + 100 - 90 = 20.
        if (fifo->tail_pos > iter->pos)
            return static_cast<int>(fifo->tail_pos - iter->pos);
        if (fifo->tail_pos < iter->pos)
            return static_cast<int>(fifo->tail_pos + fifo->capacity - iter->pos);
        // Equal positions mean either nothing unread (same sequence) or a full lap behind, which
        // is reported as the whole capacity.
        return iter->seq == fifo->tail_seq ? 0 : static_cast<int>(fifo->capacity);
    }
    default:
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Pool

namespace {

// Guards g_pool, g_next_serial, and each entry's next, users and closing fields.
pthread_mutex_t g_pool_mutex = PTHREAD_MUTEX_INITIALIZER;
fpool_node_t *g_pool = nullptr;  // newest entry first
uint64_t g_next_serial = 1;      // under g_pool_mutex

const char kMsgExists[] = "fifo already exists!";
const char kMsgNotExists[] = "fifo not exists!";

// Holds g_pool_mutex for its scope; it cannot be copied, so each object stands for one lock.
class PoolLock
{
public:
    PoolLock() { pthread_mutex_lock(&g_pool_mutex); }
    ~PoolLock() { pthread_mutex_unlock(&g_pool_mutex); }
    PoolLock(const PoolLock &) = delete;
    PoolLock &operator=(const PoolLock &) = delete;
};

// The lock type is ignored: in the mutex scheme readers and writers take the same mutex.
int mutex_lock(fpool_node_t *node, int)
{
    return pthread_mutex_lock(&node->mutex) == 0 ? 0 : -1;
}

// Absolute wall-clock time ms from now, nanoseconds carried into seconds.
timespec deadline_after_ms(int ms)
{
    timeval now;
    gettimeofday(&now, nullptr);
    timespec ts;
    ts.tv_sec = now.tv_sec + ms / kMsPerSecond;
    // ns is under two seconds, so one carry into tv_sec is enough; e.g. tv_usec 900000 and ms 1500
    // add 1 s, then ns = 1.4e9 adds 1 s more and leaves tv_nsec = 4e8.
    long ns = static_cast<long>(now.tv_usec) * kNsPerUs + static_cast<long>(ms % kMsPerSecond) * kNsPerMs;
    ts.tv_sec += ns / kNsPerSecond;
    ts.tv_nsec = ns % kNsPerSecond;
    return ts;
}

// Called with node->mutex held. The wait types release the mutex while waiting and take it back
// before returning, so the final unlock always finds it held.
int mutex_unlock(fpool_node_t *node, int type, int ms)
{
    switch (type) {
    case FPOOL_UNLOCK_BROADCAST:
        pthread_cond_broadcast(&node->cond);
        break;
    case FPOOL_UNLOCK_WAIT:
        pthread_cond_wait(&node->cond, &node->mutex);
        break;
    case FPOOL_UNLOCK_TIMED_WAIT: {
        const timespec until = deadline_after_ms(ms > 0 ? ms : 0);
        // EINTR retries with the same absolute deadline; any other result, a time-out included,
        // ends the wait.
        while (pthread_cond_timedwait(&node->cond, &node->mutex, &until) == EINTR) {
        }
        break;
    }
    default:
        break;
    }
    return pthread_mutex_unlock(&node->mutex) == 0 ? 0 : -1;
}

// Any type other than LOCK_WRITE or LOCK_READ fails without locking.
int rw_lock(fpool_node_t *node, int type)
{
    if (type == FPOOL_LOCK_WRITE)
        return pthread_rwlock_wrlock(&node->rwlock) == 0 ? 0 : -1;
    if (type == FPOOL_LOCK_READ)
        return pthread_rwlock_rdlock(&node->rwlock) == 0 ? 0 : -1;
    return -1;
}

// The unlock type is ignored, so BROADCAST and the wait types do nothing here, and readers in this
// scheme never block waiting for data.
int rw_unlock(fpool_node_t *node, int, int)
{
    return pthread_rwlock_unlock(&node->rwlock) == 0 ? 0 : -1;
}

bool name_equal(const char *a, const char *b)
{
    // Names that agree in their first 128 bytes compare equal.
    return std::strncmp(a, b, FPOOL_NAME_SIZE) == 0;
}

// Destroys the locks, the condition and the FIFO, then the entry; callers reach it only for an
// entry that was never linked, or one that is unlinked and has no users.
void node_free(fpool_node_t *node)
{
    pthread_cond_destroy(&node->cond);
    pthread_rwlock_destroy(&node->rwlock);
    pthread_mutex_destroy(&node->mutex);
    fifo_destroy(node->fifo);
    std::free(node);
}

fpool_node_t *node_create(const char *name, int size, int flags)
{
    // Zeroed, so the name is NUL-padded, users and closing are 0 and next is null.
    fpool_node_t *node = static_cast<fpool_node_t *>(std::calloc(1, sizeof(fpool_node_t)));
    if (node == nullptr)
        return nullptr;
    // Only the tag bit becomes the FIFO's mode.
    node->fifo = fifo_create(size, flags & FPOOL_MK_TAGGED);
    if (node->fifo == nullptr) {
        std::free(node);
        return nullptr;
    }
    // All three primitives are set up whatever the scheme, since node_free destroys all three.
    const bool mutex_ok = pthread_mutex_init(&node->mutex, nullptr) == 0;
    const bool rw_ok = pthread_rwlock_init(&node->rwlock, nullptr) == 0;
    const bool cond_ok = pthread_cond_init(&node->cond, nullptr) == 0;
    if (!mutex_ok || !rw_ok || !cond_ok) {
        if (cond_ok)
            pthread_cond_destroy(&node->cond);
        if (rw_ok)
            pthread_rwlock_destroy(&node->rwlock);
        if (mutex_ok)
            pthread_mutex_destroy(&node->mutex);
        fifo_destroy(node->fifo);
        std::free(node);
        return nullptr;
    }
    // MUTEX wins when both bits are set, RWLOCK alone selects the read-write lock, and neither
    // selects the mutex.
    const bool rw_scheme = (flags & FPOOL_MK_MUTEX) == 0 && (flags & FPOOL_MK_RWLOCK) != 0;
    node->lock = rw_scheme ? rw_lock : mutex_lock;
    node->unlock = rw_scheme ? rw_unlock : mutex_unlock;
    // Copies at most 128 bytes; a name of 128 or more bytes leaves no NUL in the field, which
    // name_equal handles by limiting its comparison.
    std::memcpy(node->name, name, strnlen(name, FPOOL_NAME_SIZE));
    return node;
}

fpool_node_t *find_by_name_locked(const char *name)
{
    for (fpool_node_t *n = g_pool; n != nullptr; n = n->next) {
        if (name_equal(n->name, name))
            return n;
    }
    return nullptr;
}

bool handle_in_pool_locked(const fpool_handle_t *handle)
{
    // Matching the serial as well as the address keeps a handle from reaching a new entry that
    // happens to sit at a freed entry's address.
    for (fpool_node_t *n = g_pool; n != nullptr; n = n->next) {
        if (n == handle->node && n->serial == handle->serial)
            return true;
    }
    return false;
}

// Marks a call in flight on the handle's entry so that a concurrent close
// cannot free it; null when the entry is no longer in the pool.
fpool_node_t *node_acquire(const fpool_handle_t *handle)
{
    PoolLock pool;
    if (!handle_in_pool_locked(handle))
        return nullptr;
    handle->node->users += 1;
    return handle->node;
}

// If the entry was retired while this call ran, the last call to leave frees it, after the pool
// mutex is released.
void node_release(fpool_node_t *node)
{
    bool last;
    {
        PoolLock pool;
        node->users -= 1;
        last = node->closing && node->users == 0;
    }
    if (last)
        node_free(node);
}

// With the pool mutex held, for an entry already unlinked: marks it closing
// and wakes its waiting readers. True when nobody uses it any more, so the
// caller frees it once the pool mutex is released.
bool node_retire_locked(fpool_node_t *node)
{
    // Taking the entry lock for writing waits until calls that hold it leave. In the mutex scheme
    // the broadcast wakes readers in a condition wait, and their next call sees closing.
    const bool locked = node->lock(node, FPOOL_LOCK_WRITE) == 0;
    node->closing = 1;
    if (locked)
        node->unlock(node, FPOOL_UNLOCK_BROADCAST, 0);
    return node->users == 0;
}

bool valid_mk_flags(int flags)
{
    return flags == 0 || (flags & FPOOL_MK_MASK) != 0;
}

bool valid_open_mode(int mode)
{
    return mode == 0 || (mode & FPOOL_O_MASK) != 0;
}

uint32_t iter_flags_for_mode(int mode)
{
    uint32_t flags = 0;
    if (mode & FPOOL_O_PARTS)
        flags |= FIFO_ITER_PARTS;
    if (mode & FPOOL_O_NEWEST)
        flags |= FIFO_ITER_NEWEST;
    if (mode & FPOOL_O_ALL_TAGS)
        flags |= FIFO_ITER_ALL_TAGS;
    return flags;
}

void handle_free(fpool_handle_t *handle)
{
    fifo_iter_destroy(handle->iter);
    std::free(handle->tag);
    std::free(handle);
}

// Only an empty read (result 0) waits, and a timed-wait handle with timeout 0 does not wait; e.g.
// TIMED_WAIT mode, result 0 and timeout 50 give UNLOCK_TIMED_WAIT.
int unlock_type_after_read(int mode, int result, int timeout_ms)
{
    if (result != 0)
        return FPOOL_UNLOCK_READ;
    if (mode & FPOOL_O_TIMED_WAIT)
        return timeout_ms > 0 ? FPOOL_UNLOCK_TIMED_WAIT : FPOOL_UNLOCK_READ;
    if (mode & FPOOL_O_WAIT)
        return FPOOL_UNLOCK_WAIT;
    return FPOOL_UNLOCK_READ;
}

bool is_reader(const fpool_handle_t *handle)
{
    return (handle->mode & FPOOL_O_READ) != 0 && handle->iter != nullptr;
}

// Runs op on the handle's entry under lock type lock_type; -1 when the entry
// is gone.
template <typename Op>
int with_entry(fpool_handle_t *handle, int lock_type, Op op)
{
    // Same acquire, lock, closing check, unlock and release steps as fpool_write, always unlocking
    // with the plain type that matches the lock.
    fpool_node_t *node = node_acquire(handle);
    if (node == nullptr)
        return -1;
    if (node->lock(node, lock_type) != 0) {
        node_release(node);
        return -1;
    }
    const int result = node->closing ? -1 : op(node);
    node->unlock(node, lock_type == FPOOL_LOCK_WRITE ? FPOOL_UNLOCK_WRITE : FPOOL_UNLOCK_READ, 0);
    node_release(node);
    return result;
}

} // namespace

int fpool_mkfifo(const char *name, int size, int flags)
{
    if (name == nullptr || name[0] == '\0' || !valid_mk_flags(flags))
        return -1;
    // The entry is built before the pool is searched, keeping allocation and setup outside the
    // pool mutex; a duplicate name discards the new entry.
    fpool_node_t *node = node_create(name, size, flags);
    if (node == nullptr)
        return -1;
    bool exists;
    {
        PoolLock pool;
        exists = find_by_name_locked(name) != nullptr;
        if (!exists) {
            // Serials start at 1 and only grow, so while the counter has not wrapped each serial
            // names one entry.
            node->serial = g_next_serial++;
            node->next = g_pool;
            g_pool = node;
        }
    }
    if (exists) {
        std::puts(kMsgExists);
        node_free(node);
    }
    return 0;
}

fpool_handle_t *fpool_open(const char *name, int mode)
{
    if (name == nullptr || name[0] == '\0' || !valid_open_mode(mode))
        return nullptr;
    // Zeroed, so node, iter and tag all start null.
    fpool_handle_t *handle = static_cast<fpool_handle_t *>(std::calloc(1, sizeof(fpool_handle_t)));
    if (handle == nullptr)
        return nullptr;
    handle->mode = mode;
    if (mode & FPOOL_O_READ) {
        handle->iter = fifo_iter_create();
        if (handle->iter != nullptr)
            handle->iter->flags = iter_flags_for_mode(mode);
    } else {
        // Non-readers get a tag cell that starts at 0; their writes use it as the tag.
        handle->tag = static_cast<int *>(std::calloc(1, sizeof(int)));
    }
    // Fails when the iterator or tag-cell allocation failed.
    if (handle->iter == nullptr && handle->tag == nullptr) {
        handle_free(handle);
        return nullptr;
    }

    bool found = false;
    {
        PoolLock pool;
        // Lookup and join run under the pool mutex, so the entry cannot be unlinked between
        // finding it and recording its serial.
        fpool_node_t *node = find_by_name_locked(name);
        // The iterator reads the FIFO's counters, which writers change under
        // the entry lock.
        if (node != nullptr && node->lock(node, FPOOL_LOCK_READ) == 0) {
            if (handle->iter != nullptr)
                fifo_iter_join(node->fifo, handle->iter);
            node->unlock(node, FPOOL_UNLOCK_READ, 0);
            handle->node = node;
            handle->serial = node->serial;
            found = true;
        }
    }
    if (!found) {
        handle_free(handle);
        std::puts(kMsgNotExists);
        return nullptr;
    }
    return handle;
}

int fpool_write(fpool_handle_t *handle, char *data, int len)
{
    if (handle == nullptr || data == nullptr || len <= 0 || (handle->mode & FPOOL_O_WRITE) == 0)
        return -1;
    fpool_node_t *node = node_acquire(handle);
    if (node == nullptr)
        return -1;
    if (node->lock(node, FPOOL_LOCK_WRITE) != 0) {
        node_release(node);
        return -1;
    }
    // fifo_write never blocks; it drops old records instead.
    const int result = node->closing ? -1 : fifo_write(node->fifo, data, len, handle->tag);
    // A successful write broadcasts, so readers waiting for data in the mutex scheme wake up.
    node->unlock(node, result > 0 ? FPOOL_UNLOCK_BROADCAST : FPOOL_UNLOCK_WRITE, 0);
    node_release(node);
    return result;
}

int fpool_read(fpool_handle_t *handle, char *buf, int len, int timeout_ms)
{
    if (handle == nullptr || buf == nullptr || len <= 0 || timeout_ms < 0 || !is_reader(handle))
        return -1;
    fpool_node_t *node = node_acquire(handle);
    if (node == nullptr)
        return -1;
    if (node->lock(node, FPOOL_LOCK_READ) != 0) {
        node_release(node);
        return -1;
    }
    // A closing entry is not waited on: nothing would ever wake the reader.
    if (node->closing) {
        node->unlock(node, FPOOL_UNLOCK_READ, 0);
        node_release(node);
        return -1;
    }
    // With the read-write scheme several readers can hold the entry at once; fifo_read changes
    // only the caller's own iterator.
    const int result = fifo_read(node->fifo, buf, len, handle->iter);
    // An empty read may wait on the condition here and still return 0.
    node->unlock(node, unlock_type_after_read(handle->mode, result, timeout_ms), timeout_ms);
    node_release(node);
    return result;
}

int fpool_ctl(fpool_handle_t *handle, int op, int *arg)
{
    if (handle == nullptr)
        return -1;
    switch (op) {
    case 0:
        if (is_reader(handle) || handle->tag == nullptr || arg == nullptr)
            return -1;
        // The tag changes under the write lock, so it cannot change in the middle of this entry's
        // fifo_write.
        return with_entry(handle, FPOOL_LOCK_WRITE, [&](fpool_node_t *) {
            *handle->tag = *arg;
            return 0;
        });
    case 1:
        if (!is_reader(handle) || arg == nullptr)
            return -1;
        return with_entry(handle, FPOOL_LOCK_WRITE, [&](fpool_node_t *) {
            return iter_ctl(handle->iter, 3, arg);
        });
    case 2:
        if (!is_reader(handle))
            return -1;
        return with_entry(handle, FPOOL_LOCK_READ, [&](fpool_node_t *node) {
            // The read lock keeps writers from moving tail_pos and tail_seq while the distance is
            // computed.
            return iter_ctl(handle->iter, 4, node->fifo);
        });
    case 3:
        if (!is_reader(handle) || arg == nullptr)
            return -1;
        return with_entry(handle, FPOOL_LOCK_READ, [&](fpool_node_t *) {
            return iter_ctl(handle->iter, 2, arg);
        });
    // Checks presence by serial only, without acquiring the entry.
    case 4: {
        bool present;
        {
            PoolLock pool;
            present = handle_in_pool_locked(handle);
        }
        if (!present)
            std::puts(kMsgNotExists);
        return present ? 1 : 0;
    }
    default:
        return -1;
    }
}

int fpool_close(fpool_handle_t *handle)
{
    if (handle == nullptr)
        return -1;
    // Frees the iterator or tag cell and the handle; the entry and its FIFO stay.
    handle_free(handle);
    return 0;
}

int fpool_close_fifo(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return -1;
    fpool_node_t *node = nullptr;
    bool free_now = false;
    {
        PoolLock pool;
        // Walking through the link pointer unlinks the first entry and a later one in the same
        // way.
        for (fpool_node_t **link = &g_pool; *link != nullptr; link = &(*link)->next) {
            if (name_equal((*link)->name, name)) {
                node = *link;
                *link = node->next;
                node->next = nullptr;
                break;
            }
        }
        if (node != nullptr)
            free_now = node_retire_locked(node);
    }
    // While calls are still in flight, the last node_release frees the entry instead.
    if (free_now)
        node_free(node);
    return node != nullptr ? 0 : -1;
}

// Empties the list in one step and retires each entry. Those with no users are freed after the
// pool mutex is released; the rest are freed by their last node_release.
void fpool_destroy()
{
    fpool_node_t *unused = nullptr;  // entries nobody is using, freed below
    {
        PoolLock pool;
        fpool_node_t *node = g_pool;
        g_pool = nullptr;
        while (node != nullptr) {
            fpool_node_t *next = node->next;
            node->next = nullptr;
            if (node_retire_locked(node)) {
                node->next = unused;
                unused = node;
            }
            node = next;
        }
    }
    while (unused != nullptr) {
        fpool_node_t *next = unused->next;
        node_free(unused);
        unused = next;
    }
}
