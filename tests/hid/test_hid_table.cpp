// The hidapi table as several threads use it at once: the HID scan, an IAP
// job and a card's role switch each init, enumerate, open, close and exit.
// A strict back end stands in for hidapi and records every use that hidapi
// does not allow: two calls on its shared state at the same time, and an
// exit while a device is still open.
#include "hid/hidapi_table.h"

#include <QtTest>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Strict {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> exitsUnderOpenHandle{0};
    std::atomic<int> inits{0};
    std::atomic<int> exits{0};
    std::atomic<int> failInit{0};
    std::mutex lock; // guards handles
    std::set<hid_device *> handles;
};
Strict s;

// Marks a call on the shared state; a second thread inside is an overlap.
class Entry
{
public:
    Entry()
    {
        if (s.inside.fetch_add(1) != 0)
            s.overlaps.fetch_add(1);
        // Widen the window a real back end spends inside the call.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ~Entry() { s.inside.fetch_sub(1); }
};

int open_handles()
{
    std::lock_guard<std::mutex> g(s.lock);
    return static_cast<int>(s.handles.size());
}

int strict_init()
{
    Entry e;
    if (s.failInit.load())
        return -1;
    s.inits.fetch_add(1);
    return 0;
}

int strict_exit()
{
    Entry e;
    s.exits.fetch_add(1);
    if (open_handles() != 0)
        s.exitsUnderOpenHandle.fetch_add(1);
    return 0;
}

hid_device_info *strict_enumerate(unsigned short vid, unsigned short pid)
{
    Entry e;
    auto *info = new hid_device_info();
    info->vendor_id = vid;
    info->product_id = pid;
    return info;
}

void strict_free(hid_device_info *devs)
{
    Entry e;
    while (devs) {
        hid_device_info *next = devs->next;
        delete devs;
        devs = next;
    }
}

hid_device *strict_open(unsigned short, unsigned short, const wchar_t *)
{
    Entry e;
    auto *dev = reinterpret_cast<hid_device *>(new char[1]);
    std::lock_guard<std::mutex> g(s.lock);
    s.handles.insert(dev);
    return dev;
}

void strict_close(hid_device *dev)
{
    Entry e;
    std::lock_guard<std::mutex> g(s.lock);
    if (s.handles.erase(dev))
        delete[] reinterpret_cast<char *>(dev);
}

int strict_write(hid_device *, const unsigned char *, size_t length)
{
    return static_cast<int>(length);
}

int strict_read_timeout(hid_device *, unsigned char *, size_t, int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(qMax(0, ms)));
    return 0;
}

int strict_read(hid_device *dev, unsigned char *data, size_t length)
{
    return strict_read_timeout(dev, data, length, 1);
}

int strict_string(hid_device *, wchar_t *string, size_t maxlen)
{
    Entry e;
    if (maxlen)
        string[0] = L'\0';
    return 0;
}

const _cv_hid_api_t kStrict = {
    strict_init, strict_exit, strict_enumerate, strict_free, strict_open, strict_close,
    strict_write, strict_read, strict_read_timeout, strict_string, strict_string, strict_string,
};

void reset()
{
    cv_hid_set_api(&kStrict);
    s.overlaps = 0;
    s.exitsUnderOpenHandle = 0;
    s.inits = 0;
    s.exits = 0;
    s.failInit = 0;
}

// One user's life, as the scan, the IAP job or the card lives it.
void user_session(int rounds)
{
    const _cv_hid_api_t *api = cv_hid_api();
    for (int i = 0; i < rounds; ++i) {
        if (api->init() != 0)
            continue;
        api->free_enumeration(api->enumerate(0x3547, 0x0305));
        hid_device *dev = api->open(0x3547, 0x0305, nullptr);
        unsigned char report[64] = {0x01};
        api->write(dev, report, 7);
        api->read_timeout(dev, report, sizeof(report), 0);
        wchar_t text[8];
        api->get_product_string(dev, text, 8);
        api->close(dev);
        api->exit();
    }
}

} // namespace

class TestHidTable : public QObject
{
    Q_OBJECT

private slots:
    void init() { reset(); }
    void cleanupTestCase() { cv_hid_set_api(nullptr); }

    void concurrent_users_are_serialised_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("rounds");
        QTest::newRow("scan and job") << 2 << 40;
        QTest::newRow("scan, job and card") << 3 << 30;
    }

    void concurrent_users_are_serialised()
    {
        QFETCH(int, threads);
        QFETCH(int, rounds);
        std::vector<std::thread> users;
        for (int i = 0; i < threads; ++i)
            users.emplace_back(user_session, rounds);
        for (std::thread &t : users)
            t.join();
        QCOMPARE(s.overlaps.load(), 0);
        QCOMPARE(s.exitsUnderOpenHandle.load(), 0);
        QCOMPARE(open_handles(), 0);
        QCOMPARE(cv_hid_users(), 0);
        // Every init the back end saw was released again, and at the end
        // the library is released.
        QVERIFY(s.inits.load() >= 1);
        QCOMPARE(s.exits.load(), s.inits.load());
    }

    void only_the_last_user_releases()
    {
        const _cv_hid_api_t *api = cv_hid_api();
        QCOMPARE(api->init(), 0);   // the scan
        QCOMPARE(api->init(), 0);   // an IAP job
        QCOMPARE(s.inits.load(), 1);
        QCOMPARE(cv_hid_users(), 2);
        hid_device *dev = api->open(0x9999, 0x8888, nullptr);
        QVERIFY(dev != nullptr);
        QCOMPARE(api->exit(), 0);   // the scan ends while the job holds its device
        QCOMPARE(s.exits.load(), 0);
        api->close(dev);
        QCOMPARE(api->exit(), 0);   // the job ends
        QCOMPARE(s.exits.load(), 1);
        QCOMPARE(s.exitsUnderOpenHandle.load(), 0);
        // An exit without an init (a destructor after a failed init) does nothing.
        QCOMPARE(api->exit(), 0);
        QCOMPARE(s.exits.load(), 1);
        QCOMPARE(cv_hid_users(), 0);
    }

    void failed_init_is_not_counted()
    {
        const _cv_hid_api_t *api = cv_hid_api();
        s.failInit = 1;
        QCOMPARE(api->init(), -1);
        QCOMPARE(cv_hid_users(), 0);
        s.failInit = 0;
        QCOMPARE(api->init(), 0);
        QCOMPARE(api->exit(), 0);
        QCOMPARE(s.exits.load(), 1);
    }

    void backend_reports_what_is_installed()
    {
        QCOMPARE(cv_hid_backend(), &kStrict);
        cv_hid_set_api(nullptr);
        QCOMPARE(cv_hid_backend(), cv_hid_api_hidapi());
        QVERIFY(cv_hid_api() != cv_hid_api_hidapi());
    }
};

QTEST_GUILESS_MAIN(TestHidTable)
#include "test_hid_table.moc"
