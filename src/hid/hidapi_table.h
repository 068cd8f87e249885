#pragma once
#include <cstddef>
#include <hidapi/hidapi.h>

// Every hidapi call the program makes goes through this table, so the 2.4 GHz
// device can be replaced by a simulated one (tests, demo, BREVANT_HID_SIM).
struct _cv_hid_api_t {
    int (*init)();
    int (*exit)();
    hid_device_info *(*enumerate)(unsigned short vendor_id, unsigned short product_id);
    void (*free_enumeration)(hid_device_info *devs);
    hid_device *(*open)(unsigned short vendor_id, unsigned short product_id, const wchar_t *serial_number);
    void (*close)(hid_device *dev);
    int (*write)(hid_device *dev, const unsigned char *data, size_t length);
    int (*read)(hid_device *dev, unsigned char *data, size_t length);
    int (*read_timeout)(hid_device *dev, unsigned char *data, size_t length, int milliseconds);
    int (*get_manufacturer_string)(hid_device *dev, wchar_t *string, size_t maxlen);
    int (*get_product_string)(hid_device *dev, wchar_t *string, size_t maxlen);
    int (*get_serial_number_string)(hid_device *dev, wchar_t *string, size_t maxlen);
};

// The table every caller uses. It forwards to the installed back end (below)
// with two guarantees that hidapi leaves to its users, who run on several
// threads at once (the HID scan, an IAP job, a card's role switch):
// - calls on the library's shared state (init, exit, enumerate, open, close,
//   device strings) are serialised: some back ends are not thread-safe, and
//   an exit while another thread enumerates crashes;
// - init and exit are counted: only the exit that balances the first init
//   releases the library, so one user's exit never pulls it from under
//   another. An exit without a matching init does nothing.
// Reads and writes on an open handle are not serialised: a blocking read
// must not hold up the other users, and a handle stays valid until its owner
// closes it.
const _cv_hid_api_t *cv_hid_api();

// Environment variable that asks for a simulated device (a test seam).
constexpr const char kHidSimEnv[] = "BREVANT_HID_SIM";

// The test seam behind kHidSimEnv: given the variable's value, the back end
// to use instead of hidapi, or null. Only a test build installs one
// (tools/seams), and it answers null for a program running from its
// installed location; the program itself holds no simulated device.
using cv_hid_env_hook_t = const _cv_hid_api_t *(*)(const char *value);
void cv_hid_set_env_hook(cv_hid_env_hook_t hook);

// The back end in use. On first use it is the real hidapi, unless
// BREVANT_HID_SIM is set and not empty and the installed hook offers a back
// end for its value (the simulated device, configured from it).
const _cv_hid_api_t *cv_hid_backend();

// Installs another back end (nullptr: back to the real hidapi) and forgets
// the init count of the previous one. The table must outlive every call made
// through it. Install before any device is opened.
void cv_hid_set_api(const _cv_hid_api_t *api);

// The table over the real hidapi library.
const _cv_hid_api_t *cv_hid_api_hidapi();

// Users whose init has not been balanced by an exit yet (tests).
int cv_hid_users();
