/*
 * Keeps one HID device session behind two flags, m_inited and m_open, over the guarded table from
 * cv_hid_api(). Each public cv_hid_* method checks those flags, logging and returning -1 when the
 * state is wrong, and only then calls its _cv_hid_* twin, which calls the table. The expected
 * order is init, open, read and write, close, deinit; the destructor does the last two itself.
 */
#include "hid/cv_util_hid.h"

#include "hid/hidapi_table.h"

#include <QDebug>

namespace {
void log_text(const char *text)
{
    qDebug().noquote() << text;
}
} // namespace

// Close runs before deinit; on an object that never initialised, both only log and return, so no
// library call is made.
cv_util_hid::~cv_util_hid()
{
    cv_hid_close();
    cv_hid_deinit();
}

bool cv_util_hid::check_inited() const
{
    if (!m_inited)
        log_text("cv hid not init!");
    return m_inited;
}

// Checks init first, so an object that is not initialised logs only the init message and never
// reaches the open test.
bool cv_util_hid::check_open() const
{
    if (!check_inited())
        return false;
    if (!m_open)
        log_text("cv hid not open");
    return m_open;
}

int cv_util_hid::cv_hid_init()
{
    // A second init must not reach the table: its init is counted per call, and one extra count
    // would keep the library loaded after this object's single deinit.
    if (m_inited) {
        log_text("hid already inited");
        return 0;
    }
    if (_cv_hid_init() != 0)
        return -1;
    m_inited = true;
    return 0;
}

int cv_util_hid::cv_hid_open()
{
    if (!check_inited())
        return -1;
    if (m_open)
        return 0; // keep the handle we have rather than leak it
    if (_cv_hid_open() != 0)
        return -1;
    m_open = true;
    return 0;
}

int cv_util_hid::cv_hid_close()
{
    if (!check_inited())
        return -1;
    if (!m_open) {
        log_text("already close");
        return 0;
    }
    _cv_hid_close();
    m_open = false;
    return 0;
}

int cv_util_hid::cv_hid_deinit()
{
    if (!m_inited) {
        log_text("hid already deinited");
        return 0;
    }
    if (m_open)
        cv_hid_close(); // hid_exit under an open handle would leave it dangling
    // On failure m_inited stays true, so a later deinit tries again; the handle is already closed
    // by then.
    if (_cv_hid_deinit() != 0)
        return -1;
    m_inited = false;
    return 0;
}

int cv_util_hid::cv_hid_probe(unsigned short vendor_id, unsigned short product_id)
{
    if (!check_inited())
        return -1;
    return _cv_hid_probe(vendor_id, product_id);
}

int cv_util_hid::cv_hid_write(const unsigned char *data, int len)
{
    if (!check_open())
        return -1;
    return _cv_hid_write(data, len);
}

int cv_util_hid::cv_hid_read(unsigned char *data, int len)
{
    if (!check_open())
        return -1;
    return _cv_hid_read(data, len);
}

int cv_util_hid::cv_hid_read_timeout(unsigned char *data, int len, int timeout_ms)
{
    if (!check_open())
        return -1;
    return _cv_hid_read_timeout(data, len, timeout_ms);
}

int cv_util_hid::_cv_hid_init()
{
    if (cv_hid_api()->init() != 0) {
        log_text("hid_init err!");
        return -1;
    }
    return 0;
}

int cv_util_hid::_cv_hid_open()
{
    // With a null serial number, hidapi opens the first device that matches the vendor and product
    // IDs.
    m_handle = cv_hid_api()->open(m_vid, m_pid, nullptr);
    if (m_handle == nullptr) {
        log_text("hid_open err!");
        return -1;
    }
    return 0;
}

int cv_util_hid::_cv_hid_close()
{
    if (m_handle != nullptr)
        cv_hid_api()->close(m_handle);
    m_handle = nullptr;
    return 0;
}

int cv_util_hid::_cv_hid_deinit()
{
    if (cv_hid_api()->exit() != 0) {
        log_text("hid_init err!");
        return -1;
    }
    return 0;
}

int cv_util_hid::_cv_hid_probe(unsigned short vendor_id, unsigned short product_id)
{
    const _cv_hid_api_t *api = cv_hid_api();
    hid_device_info *devs = api->enumerate(vendor_id, product_id);
    // Taken before the list is freed, because devs must not be read after free_enumeration.
    const bool found = devs != nullptr;
    api->free_enumeration(devs);
    return found ? 0 : -1;
}

int cv_util_hid::_cv_hid_write(const unsigned char *data, int len)
{
    // len is checked before it becomes a size_t, so a negative length never turns into a huge byte
    // count.
    if (m_handle == nullptr || data == nullptr || len <= 0) {
        log_text("hid_write err!");
        return -1;
    }
    const int n = cv_hid_api()->write(m_handle, data, static_cast<size_t>(len));
    if (n < 0) {
        log_text("hid_write err!");
        return -1;
    }
    return n;
}

int cv_util_hid::_cv_hid_read(unsigned char *data, int len)
{
    if (m_handle == nullptr || data == nullptr || len <= 0) {
        log_text("hid_read err!");
        return -1;
    }
    const int n = cv_hid_api()->read(m_handle, data, static_cast<size_t>(len));
    if (n < 0) {
        log_text("hid_read err!");
        return -1;
    }
    return n;
}

int cv_util_hid::_cv_hid_read_timeout(unsigned char *data, int len, int timeout_ms)
{
    if (m_handle == nullptr || data == nullptr || len <= 0) {
        log_text("hid_read err!");
        return -1;
    }
    const int n = cv_hid_api()->read_timeout(m_handle, data, static_cast<size_t>(len), timeout_ms);
    if (n < 0) {
        log_text("hid_read err!");
        return -1;
    }
    return n;
}
