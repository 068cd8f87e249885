#include "transport/buffmanage.h"

#include <QByteArray>

#include "transport/fifo.h"
#include "transport/tracelog.h"

namespace {

const char kModulePath[] = "../K3720_Headset_Upgrade/User/Module/buffmanage";
const char kMsgOpenErr[] = "open err!";

constexpr int kCreateFlags = FPOOL_MK_MUTEX;
constexpr int kWriterMode = FPOOL_O_WRITE;
// Reader at the newest end with a timed wait: a fresh handle sees only
// records written after it was opened.
constexpr int kReaderMode = FPOOL_O_READ | FPOOL_O_NEWEST | FPOOL_O_TIMED_WAIT;

} // namespace

BuffManage *BuffManage::s_instance = nullptr;
std::mutex BuffManage::s_instanceMutex;

BuffManage *BuffManage::get_instance()
{
    std::lock_guard<std::mutex> locker(s_instanceMutex);
    if (s_instance == nullptr)
        s_instance = new BuffManage;
    return s_instance;
}

void BuffManage::destroy_instance()
{
    std::lock_guard<std::mutex> locker(s_instanceMutex);
    if (s_instance == nullptr)
        return;
    trace_line(kModulePath, __LINE__, "destroy_instance", QStringLiteral("delete"));
    delete s_instance;
    s_instance = nullptr;
}

BuffManage::~BuffManage()
{
    destroy_list();
}

BuffManage::HandleRecord *BuffManage::_find(long handle) const
{
    if (handle == 0)
        return nullptr;
    for (HandleRecord *rec : m_list) {
        if (rec->id == handle)
            return rec;
    }
    return nullptr;
}

BuffManage::HandleRecord *BuffManage::_acquire(long handle)
{
    std::lock_guard<std::mutex> locker(m_listLock);
    HandleRecord *rec = _find(handle);
    if (rec != nullptr)
        rec->users += 1;
    return rec;
}

void BuffManage::_release(HandleRecord *rec)
{
    std::lock_guard<std::mutex> locker(m_listLock);
    rec->users -= 1;
    if (rec->users == 0)
        m_recordIdle.notify_all();
}

// Records already out of the list: waits until calls that found them before
// have returned. Bounded by those calls' own time-outs.
void BuffManage::_wait_unused(std::unique_lock<std::mutex> &lock, const QList<HandleRecord *> &recs)
{
    m_recordIdle.wait(lock, [&recs] {
        for (const HandleRecord *rec : recs) {
            if (rec->users != 0)
                return false;
        }
        return true;
    });
}

void BuffManage::_free_record(HandleRecord *rec)
{
    fpool_close(rec->reader);
    fpool_close(rec->writer);
    delete rec;
}

long BuffManage::open(QString name, int type)
{
    Q_UNUSED(type);
    return open(name, EM_OPEN_TYPE_DEFAULT);
}

long BuffManage::open(QString name, EM_OPEN_TYPE_t type)
{
    Q_UNUSED(type);
    const QByteArray utf8 = name.toUtf8();
    // Held for the whole open: a failed open removes the FIFO only when no
    // other handle uses it, and nobody can open the name meanwhile. Creating
    // and opening never wait for data.
    std::lock_guard<std::mutex> locker(m_listLock);
    if (fpool_mkfifo(utf8.constData(), kFifoSizeBytes, kCreateFlags) != 0) {
        trace_line(kModulePath, __LINE__, "open", QLatin1String(kMsgOpenErr));
        return 0;
    }
    bool nameInUse = false;
    for (const HandleRecord *rec : qAsConst(m_list))
        nameInUse = nameInUse || rec->name == name;

    fpool_handle_t *writer = fpool_open(utf8.constData(), kWriterMode);
    if (writer == nullptr) {
        trace_line(kModulePath, __LINE__, "open", QLatin1String(kMsgOpenErr));
        if (!nameInUse)
            fpool_close_fifo(utf8.constData());
        return 0;
    }
    fpool_handle_t *reader = fpool_open(utf8.constData(), kReaderMode);
    if (reader == nullptr) {
        trace_line(kModulePath, __LINE__, "open", QLatin1String(kMsgOpenErr));
        fpool_close(writer);
        if (!nameInUse)
            fpool_close_fifo(utf8.constData());
        return 0;
    }
    HandleRecord *rec = new HandleRecord{m_nextId++, name, writer, reader, 0};
    m_list.append(rec);
    return rec->id;
}

int BuffManage::write(long handle, char *data, int len)
{
    HandleRecord *rec = _acquire(handle);
    if (rec == nullptr)
        return -1;
    const int result = fpool_write(rec->writer, data, len);
    _release(rec);
    return result;
}

int BuffManage::read(long handle, char *buf, int len, int timeout_ms)
{
    HandleRecord *rec = _acquire(handle);
    if (rec == nullptr)
        return -1;
    const int result = fpool_read(rec->reader, buf, len, timeout_ms);
    _release(rec);
    return result;
}

int BuffManage::close(long handle)
{
    HandleRecord *rec;
    {
        std::unique_lock<std::mutex> locker(m_listLock);
        rec = _find(handle);
        if (rec == nullptr)
            return -1;
        m_list.removeOne(rec);
        _wait_unused(locker, {rec});
    }
    _free_record(rec);
    return 0;
}

int BuffManage::close_fifo(QString name)
{
    return fpool_close_fifo(name.toUtf8().constData());
}

void BuffManage::destroy_list()
{
    QList<HandleRecord *> records;
    {
        std::unique_lock<std::mutex> locker(m_listLock);
        records.swap(m_list);
        // Destroying the pool first wakes reads waiting on its FIFOs, so the
        // wait below is short; under the lock so that no open slips between.
        fpool_destroy();
        _wait_unused(locker, records);
    }
    for (HandleRecord *rec : qAsConst(records))
        _free_record(rec);
}
