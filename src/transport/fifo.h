#pragma once
#include <cstdint>
#include <pthread.h>

// Record FIFOs and the process-wide pool of named FIFOs.
//
// A FIFO is a fixed-size byte ring of variable-length records. A writer never
// waits: when room runs out the oldest whole records are dropped. Every reader
// keeps its own iterator, so any number of readers see one record stream
// independently; a reader that falls behind the writer skips to a live record.
//
// Results: -1 for a null or invalid argument, otherwise as documented per call.

// ---------------------------------------------------------------------------
// FIFO

enum : int {
    FIFO_MODE_TAGGED = 0x1,     // every record carries its writer's tag
    FIFO_RECORD_HEADER_SIZE = 8, // tag (32 bit) + payload length (32 bit)
    FIFO_MIN_CAPACITY = 9,      // one header and one payload byte
};

// Counters are unsigned 32-bit and wrap; sequences are compared by their
// signed distance, so wrapping after 2^32 records does not confuse readers.
struct fifo_t {
    uint32_t mode;      // FIFO_MODE_TAGGED or 0
    uint32_t head_seq;  // sequence of the oldest record still stored
    uint32_t tail_seq;  // sequence the next record will get
    uint32_t dropped;   // bytes ever dropped to make room (headers included)
    uint32_t written;   // bytes ever written (headers included)
    uint32_t head_pos;  // offset of the oldest record in the data area
    uint32_t tail_pos;  // offset where the next record starts
    uint32_t capacity;  // size of the data area in bytes
    // the data area follows the header in the same allocation
};

// Iterator flags
enum : int {
    FIFO_ITER_PARTS = 0x2,    // deliver a record longer than the buffer in parts
    FIFO_ITER_NEWEST = 0x4,   // start at, and fall back to, the newest end
    FIFO_ITER_ALL_TAGS = 0x8, // deliver every record whatever its tag
    FIFO_ITER_FLAG_MASK = 0xE,
};

struct fifo_iter_t {
    uint32_t flags;
    uint32_t tag_filter;    // tag delivered when the FIFO tags its records
    uint32_t last_tag;      // tag of the last record header read
    uint32_t in_progress;   // nonzero while a record is delivered in parts
    uint32_t progress_tag;  // tag filter in force when that record began
    uint32_t progress_len;  // length of the record in progress
    uint32_t progress_done; // bytes of it delivered (or passed) so far
    uint32_t seq;           // sequence of the next record for this reader
    uint32_t pos;           // offset of the next unread byte
};

// capacity >= FIFO_MIN_CAPACITY; mode 0 or odd. Null on failure.
fifo_t *fifo_create(int capacity, int mode);
// Zeroes header and data before releasing them; null is ignored.
void fifo_destroy(fifo_t *fifo);
// Appends one record, dropping the oldest records as needed. Returns len, or
// -1 when len is not positive or len + 8 exceeds the capacity. tag is used
// only when not null and the FIFO tags its records.
int fifo_write(fifo_t *fifo, char *data, int len, int *tag);
// Next record for this reader: bytes delivered (1..n), 0 when nothing new, -1
// on a bad argument or when a record (or a piece of one) was passed over.
int fifo_read(fifo_t *fifo, char *buf, int n, fifo_iter_t *iter);
// op 0: mode -> *value; op 1: mode <- *value (0 or odd). 0 or -1.
int fifo_ctl(fifo_t *fifo, int op, int *value);

fifo_iter_t *fifo_iter_create();
void fifo_iter_destroy(fifo_iter_t *iter);
// Places the reader at the tail (flag FIFO_ITER_NEWEST) or the oldest record.
int fifo_iter_join(fifo_t *fifo, fifo_iter_t *iter);
// op 0: flags -> *(int*)arg; op 1: flags <- *(int*)arg (0 or a bit of 0xE);
// op 2: last tag -> *(int*)arg; op 3: tag filter <- *(int*)arg;
// op 4: arg is the fifo_t*, returns the bytes this reader has not yet passed.
int iter_ctl(fifo_iter_t *iter, int op, void *arg);

// ---------------------------------------------------------------------------
// Pool of named FIFOs

enum : int {
    FPOOL_NAME_SIZE = 128,

    // fpool_mkfifo flags
    FPOOL_MK_TAGGED = 0x1,  // the FIFO tags its records
    FPOOL_MK_MUTEX = 0x2,   // mutex locking, readers woken by a condition
    FPOOL_MK_RWLOCK = 0x4,  // without 0x2: read-write lock, no waiting for data
    FPOOL_MK_MASK = 0x7,

    // fpool_open modes
    FPOOL_O_READ = 0x01,        // reader: the handle gets an iterator
    FPOOL_O_WRITE = 0x02,       // writing is allowed
    FPOOL_O_NEWEST = 0x08,      // iterator starts at the newest end
    FPOOL_O_PARTS = 0x10,       // iterator delivers long records in parts
    FPOOL_O_WAIT = 0x20,        // an empty read waits without limit
    FPOOL_O_TIMED_WAIT = 0x40,  // an empty read waits up to its time-out
    FPOOL_O_ALL_TAGS = 0x80,    // iterator delivers every tag
    FPOOL_O_MASK = 0xFB,
};

// Lock types passed to an entry's lock/unlock functions.
enum : int {
    FPOOL_LOCK_WRITE = 1,
    FPOOL_LOCK_READ = 2,
    FPOOL_UNLOCK_WRITE = 3,
    FPOOL_UNLOCK_READ = 4,
    FPOOL_UNLOCK_BROADCAST = 5,
    FPOOL_UNLOCK_WAIT = 6,
    FPOOL_UNLOCK_TIMED_WAIT = 7,
};

struct fpool_node_t {
    char name[FPOOL_NAME_SIZE]; // compared over at most FPOOL_NAME_SIZE bytes
    fifo_t *fifo;
    pthread_mutex_t mutex;
    pthread_rwlock_t rwlock;
    pthread_cond_t cond;
    int (*lock)(fpool_node_t *node, int type);
    int (*unlock)(fpool_node_t *node, int type, int ms);
    fpool_node_t *next;
    // Bookkeeping that lets an entry be closed while other threads use it.
    uint64_t serial;  // unique per entry, so a reused address is not mistaken for it
    int users;        // calls in flight on this entry (pool mutex)
    int closing;      // set when removed from the pool (pool mutex + entry lock)
};

struct fpool_handle_t {
    int mode;            // open mode
    fpool_node_t *node;  // entry, valid only while it is still in the pool
    fifo_iter_t *iter;   // readers only
    int *tag;            // writer's tag cell, non-readers only
    uint64_t serial;     // serial of the entry at open
};

// 0 on success, also when the name exists already ("fifo already exists!").
int fpool_mkfifo(const char *name, int size, int flags);
// Handle or null ("fifo not exists!" when the name is unknown).
fpool_handle_t *fpool_open(const char *name, int mode);
int fpool_write(fpool_handle_t *handle, char *data, int len);
// timeout_ms applies only to handles opened with FPOOL_O_TIMED_WAIT. A read
// that waited still returns 0; the record comes with the next call.
int fpool_read(fpool_handle_t *handle, char *buf, int len, int timeout_ms);
// op 0: writer's tag <- *arg; op 1: reader's tag filter <- *arg;
// op 2: reader's unread bytes; op 3: reader's last tag -> *arg;
// op 4: 1 while the FIFO is in the pool, else 0 ("fifo not exists!").
int fpool_ctl(fpool_handle_t *handle, int op, int *arg);
// Releases the handle; the FIFO stays in the pool.
int fpool_close(fpool_handle_t *handle);
// Removes the named FIFO; readers waiting on it wake and later calls on its
// handles return -1.
int fpool_close_fifo(const char *name);
// Removes every FIFO of the pool.
void fpool_destroy();
