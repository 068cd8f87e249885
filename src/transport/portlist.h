#pragma once
#include <QList>
#include <QString>
#include <QStringList>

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

// portlist_filter over QSerialPortInfo::availablePorts() for this platform
// (unless BREVANT_ONLY_EXTRA_PORTS is 1), then the existing
// BREVANT_EXTRA_PORTS entries not already listed.
QStringList portlist_all();
