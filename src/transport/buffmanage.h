#pragma once
#include <QList>
#include <QString>
#include <condition_variable>
#include <mutex>

struct fpool_handle_t;

// FIFOs by name for the rest of the program. open() creates the named FIFO in
// the pool when it does not exist yet and returns a handle that both writes
// records into it and reads records out of it. Every handle reads every record
// written after it was opened, whichever handle wrote it.
//
// Handles are opaque nonzero values; 0 means "no handle". A handle that is not
// open (never opened, or closed) is harmless: every call on it returns -1.
class BuffManage
{
public:
    // The open type changes nothing; callers pass 0.
    enum EM_OPEN_TYPE_t { EM_OPEN_TYPE_DEFAULT = 0 };

    static constexpr int kFifoSizeBytes = 8192;

    static BuffManage *get_instance();
    static void destroy_instance();

    // Handle, or 0 on failure ("open err!").
    long open(QString name, EM_OPEN_TYPE_t type = EM_OPEN_TYPE_DEFAULT);
    long open(QString name, int type);
    // len, or -1.
    int write(long handle, char *data, int len);
    // Bytes of one record, 0 for no new record, -1 on a bad handle or when a
    // record longer than len was passed over. With timeout_ms > 0 an empty read
    // waits up to that long for a writer, then still returns 0.
    int read(long handle, char *buf, int len, int timeout_ms);
    // 0, or -1 when the handle is not open. The FIFO and its records stay.
    int close(long handle);
    // Removes the named FIFO from the pool; handles on it then get -1.
    int close_fifo(QString name);
    // Closes every handle, then destroys the whole pool.
    void destroy_list();

private:
    struct HandleRecord {
        long id;
        QString name;
        fpool_handle_t *writer;
        fpool_handle_t *reader;
        int users;  // calls in flight on this record (list lock)
    };

    BuffManage() = default;
    ~BuffManage();
    BuffManage(const BuffManage &) = delete;
    BuffManage &operator=(const BuffManage &) = delete;

    HandleRecord *_find(long handle) const;
    HandleRecord *_acquire(long handle);
    void _release(HandleRecord *rec);
    void _wait_unused(std::unique_lock<std::mutex> &lock, const QList<HandleRecord *> &recs);
    static void _free_record(HandleRecord *rec);

    // The list lock is held only to look a handle up, never across a pool
    // call that may wait: a read waiting for data keeps no writer out. A
    // record leaves the list first and is freed once no call uses it.
    // (Standard mutexes: thread checkers see through them.)
    std::mutex m_listLock;
    std::condition_variable m_recordIdle;
    QList<HandleRecord *> m_list;
    long m_nextId = 1;

    static BuffManage *s_instance;
    static std::mutex s_instanceMutex;
};
