#pragma once
#include "hid/hidapi_table.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>

// A simulated 2.4 GHz device behind the hidapi table. In application mode it
// answers HUP identify (0xB1) and set-role (0x55) inside HID reports; 0x09
// makes it leave and come back after a short delay as its boot loader, which
// speaks the IAP frames over a 2 MiB flash model that starts erased (0xFF).
// It reads and writes every report with the test-side wire codec
// (tools/wirecodec), never with the program's own framing.
//
// Not part of the program: tests install it through
// cv_hid_set_api(hid_sim_api()), and a test build's programs through the
// seam of kHidSimEnv (tools/seams), whose value configures the device (see
// hid_sim_configure).

constexpr uint32_t kHidSimFlashSize = 0x200000;

enum class HidSimMode { Absent, App, Boot };

struct HidSimFaults {
    int no_answer_cmd = -1;      // IAP or HUP command the device never answers
    int error_status_cmd = -1;   // IAP command answered with error_status
    uint8_t error_status = 0x01;
    bool bad_crc = false;        // the check answer carries a wrong CRC-32
    bool never_boot = false;     // 0x09 is ignored: the boot loader never appears
    bool never_return = false;   // after the reboot that ends an IAP run the device
                                 // stays away (it does not come back from its restart)
    int foreign_identify = 0;    // this many identify requests get a foreign answer first
    int unplug_at_write = 0;     // >0: the device drops off the bus as this IAP write
                                 // frame (counted from setting the faults) arrives, unprogrammed
};

struct HidSimIdentity {
    QByteArray mcu_ver = "v1.2.3.4";
    QByteArray hd_ver = "H100";
    QByteArray sn = "12345678901";
    uint8_t role = 1;
    // Reported from the reboot that ends a completed IAP run on, when set;
    // unset, the device keeps reporting mcu_ver (it did not take the image).
    QByteArray new_mcu_ver;
};

// One IAP frame as the boot loader received it.
struct HidSimIapFrame {
    uint8_t cmd = 0;
    uint32_t addr = 0;
    uint16_t data_len = 0;  // write frames: the length field
    int frame_len = 0;      // the frame's own length field
    int arrived = 0;        // frame bytes that arrived in the report
};

const _cv_hid_api_t *hid_sim_api();

// Back to a plugged application-mode device with default identity, erased
// flash, no faults, short re-enumeration delay, no report time and empty
// records.
void hid_sim_reset();

// Configures from a comma-separated list (the environment variable's value):
//   app | boot | absent   initial mode (default app)
//   delay=<ms>            re-enumeration delay after 0x09 and reboot
//   report=<us>           bus frame (default 0: none): each report crosses
//                         the bus at the end of the frame it was handed over
//                         in; a write returns then, and an answer can be
//                         read from the end of the frame it was queued in.
//                         A full-speed device's interrupt endpoints carry
//                         one report per 1 ms frame: report=1000 is a real
//                         device's pace.
//   noanswer=<cmd>        never answer that command (e.g. noanswer=0x83)
//   status=<cmd>          answer that IAP command with an error status
//   badcrc                the check answer carries a wrong CRC-32
//   noboot                ignore 0x09: the boot loader never appears
//   newmcu=<text>         MCU version reported after a completed IAP run
//   noreturn              the device does not come back after that run's reboot
//   plugged=<path>        on the bus only while this file exists: another
//                         process plugs the device in and out (it comes in
//                         in application mode, its flash kept)
// Anything else (for example "1") keeps the defaults. Calls hid_sim_reset first.
void hid_sim_configure(const QString &items);

void hid_sim_set_mode(HidSimMode mode); // plug in (App, Boot) or unplug (Absent)
HidSimMode hid_sim_mode();
void hid_sim_set_faults(const HidSimFaults &faults);
HidSimFaults hid_sim_faults();
void hid_sim_set_identity(const HidSimIdentity &identity);
void hid_sim_set_delay_ms(int ms);
// See report= above; at most 100 ms.
void hid_sim_set_report_us(int us);

// Queues an input report for the open handles, as if the device sent it.
void hid_sim_push_input(const QByteArray &report);

// Output reports as written, in order (all modes).
QList<QByteArray> hid_sim_writes();
// Input reports as the program read them, in order (all modes).
QList<QByteArray> hid_sim_reads();
// IAP frames the boot loader received, in order.
QList<HidSimIapFrame> hid_sim_iap_frames();
int hid_sim_iap_count(uint8_t cmd);
QByteArray hid_sim_flash(uint32_t addr, uint32_t len);
int hid_sim_open_handles();
int hid_sim_boot_entries(); // times the device came back as its boot loader
