#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

// Which serial ports are worth probing. Uart::uart_get_all_com is the entry
// point; the pieces are separate so that each rule can be checked alone.

// Environment variable with extra device paths (comma-separated), for example
// the pseudo-terminals of the unit simulator. Entries that exist when the
// ports are listed are appended after the real ports; a pseudo-terminal whose
// simulator closed it no longer exists and drops out like an unplugged port.
constexpr char BREVANT_EXTRA_PORTS_ENV[] = "BREVANT_EXTRA_PORTS";

// When set to 1, the machine's own serial ports are not listed at all: only
// the BREVANT_EXTRA_PORTS entries. Demos and benches of simulated units use it
// so that no real device on the machine is ever probed.
constexpr char BREVANT_ONLY_EXTRA_PORTS_ENV[] = "BREVANT_ONLY_EXTRA_PORTS";

// Both variables are test seams: the program honours them only when a test
// build installed the gate below (tools/seams) and the gate says yes, which
// it never does for a program running from its installed location. Without a
// gate (a program built without the seams) they are ignored, so a station
// left with them set cannot take simulated units for real ones.
using PortListExtraGate = bool (*)();
void portlist_set_extra_ports_gate(PortListExtraGate gate);
bool portlist_extra_ports_allowed();

enum EM_PORT_PLATFORM_t {
    PortPlatformWindows = 0, // every port with a description
    PortPlatformMac = 1,     // call-out devices ("cu." in the name) with a description
    PortPlatformLinux = 2,   // every port with a description (USB serial adapters)
};

struct st_port_entry
{
    QString name;        // QSerialPortInfo::portName()
    QString description; // QSerialPortInfo::description()
};

// The platform this build runs on.
EM_PORT_PLATFORM_t portlist_platform();

// The names of the entries that pass the platform's rule, in input order.
QStringList portlist_filter(const QList<st_port_entry> &ports, EM_PORT_PLATFORM_t platform);

// The entries of a comma-separated list (blanks trimmed, empties skipped) that
// exist as files right now, in list order, without duplicates.
QStringList portlist_existing_extra(const QString &env_value);

// One listing of the machine's serial ports, reused while nothing that would
// change it has changed, so that a discovery round with no new device costs
// a stat() instead of a walk over every terminal device. The caller passes a
// change stamp (portlist_change_stamp) and the time; the listing is made
// afresh when the stamp differs from the last one, when it is 0 (unknown),
// or when the last listing is kPortListReuseMs old.
class PortListCache
{
public:
    QStringList names(qint64 stamp, qint64 now_ms, const std::function<QStringList()> &list);

private:
    bool m_valid = false;
    qint64 m_stamp = 0;
    qint64 m_listed_ms = 0;
    QStringList m_names;
};
constexpr qint64 kPortListReuseMs = 10000;

// Linux: a number that changes when a device node comes or goes in /dev or
// udev records a device's properties (its description); 0 elsewhere or when
// /dev cannot be read.
qint64 portlist_change_stamp();

// portlist_filter over QSerialPortInfo::availablePorts() for this platform
// (unless BREVANT_ONLY_EXTRA_PORTS is 1), then the existing
// BREVANT_EXTRA_PORTS entries not already listed; the two variables only
// where portlist_extra_ports_allowed(). The machine's ports come
// through one process-wide PortListCache.
QStringList portlist_all();
