#include "transport/portlist.h"

#include <QFileInfo>
#include <QSerialPortInfo>

namespace {
const QLatin1String kMacCallOutMarker("cu.");
const QLatin1Char kExtraSeparator(',');
} // namespace

EM_PORT_PLATFORM_t portlist_platform()
{
#if defined(Q_OS_WIN)
    return PortPlatformWindows;
#elif defined(Q_OS_MACOS)
    return PortPlatformMac;
#else
    return PortPlatformLinux;
#endif
}

QStringList portlist_filter(const QList<st_port_entry> &ports, EM_PORT_PLATFORM_t platform)
{
    QStringList names;
    for (const st_port_entry &port : ports) {
        if (port.description.isEmpty())
            continue;
        // On macOS every device appears twice; only the call-out side is used.
        if (platform == PortPlatformMac && !port.name.contains(kMacCallOutMarker, Qt::CaseSensitive))
            continue;
        names << port.name;
    }
    return names;
}

QStringList portlist_existing_extra(const QString &env_value)
{
    QStringList paths;
    const QStringList entries = env_value.split(kExtraSeparator);
    for (const QString &entry : entries) {
        const QString path = entry.trimmed();
        if (path.isEmpty() || paths.contains(path))
            continue;
        if (QFileInfo::exists(path))
            paths << path;
    }
    return paths;
}

QStringList portlist_all()
{
    QStringList names;
    if (qgetenv(BREVANT_ONLY_EXTRA_PORTS_ENV) != "1") {
        QList<st_port_entry> ports;
        const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
        for (const QSerialPortInfo &info : infos)
            ports.append(st_port_entry{info.portName(), info.description()});
        names = portlist_filter(ports, portlist_platform());
    }
    const QString extra = QString::fromLocal8Bit(qgetenv(BREVANT_EXTRA_PORTS_ENV));
    for (const QString &path : portlist_existing_extra(extra)) {
        if (!names.contains(path))
            names << path;
    }
    return names;
}
