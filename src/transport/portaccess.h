#pragma once
#include <QString>

// Why a serial port could not be opened, told once per device path per
// process. On Linux the USB serial ports (/dev/ttyUSB*, /dev/ttyACM*) belong
// to a group (dialout on Debian) and only its members may open them; the
// discovery rounds would otherwise keep failing on them without a word.

// The device node of a port name: "ttyUSB0" -> "/dev/ttyUSB0"; a path stays.
QString port_device_path(const QString &port_name);

// The name of the group that owns path; empty when unknown (no such file,
// no name for the id, or not a Unix system).
QString port_owner_group(const QString &path);

// The log line for a device the user may not open: names the group and the
// command that joins it.
QString port_permission_text(const QString &device_path, const QString &group, const QString &user);

// True the first time a device path is passed in this process.
bool port_permission_first_report(const QString &device_path);

// After QSerialPort reported a permission error for port_name: when the
// device node itself refuses this process read-write access (a lock held by
// another program reports the same error and is no matter of membership),
// logs port_permission_text the first time for that device and returns true.
bool port_report_permission_denied(const QString &port_name);
