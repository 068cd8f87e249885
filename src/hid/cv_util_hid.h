#pragma once
#include "hid/hid_report.h"

#include <hidapi/hidapi.h>

// Small wrapper over hidapi (through the table of hidapi_table.h) for the
// 2.4 GHz device in its application mode. One instance per user, used by
// one thread at a time. Results: 0 or a byte count on success, -1 on failure.
class cv_util_hid
{
public:
    cv_util_hid() = default;
    ~cv_util_hid();
    cv_util_hid(const cv_util_hid &) = delete;
    cv_util_hid &operator=(const cv_util_hid &) = delete;

    int cv_hid_init();
    int cv_hid_open();
    int cv_hid_close();
    int cv_hid_deinit();
    int cv_hid_probe(unsigned short vendor_id, unsigned short product_id);
    int cv_hid_write(const unsigned char *data, int len);
    // Blocks until a report arrives or the device fails.
    int cv_hid_read(unsigned char *data, int len);
    // Waits at most timeout_ms; 0 when nothing arrived in time.
    int cv_hid_read_timeout(unsigned char *data, int len, int timeout_ms);

    // The same work without the state checks.
    int _cv_hid_init();
    int _cv_hid_open();
    int _cv_hid_close();
    int _cv_hid_deinit();
    int _cv_hid_probe(unsigned short vendor_id, unsigned short product_id);
    int _cv_hid_write(const unsigned char *data, int len);
    int _cv_hid_read(unsigned char *data, int len);
    int _cv_hid_read_timeout(unsigned char *data, int len, int timeout_ms);

    bool is_inited() const { return m_inited; }
    bool is_open() const { return m_open; }

private:
    bool check_inited() const;
    bool check_open() const;

    bool m_inited = false;
    bool m_open = false;
    unsigned short m_vid = kHidAppVendorId;
    unsigned short m_pid = kHidAppProductId;
    hid_device *m_handle = nullptr;
};
