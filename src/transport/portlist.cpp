/*
 * Decides which serial port names discovery probes. portlist_all takes the machine's ports through
 * a process-wide PortListCache under a static mutex, and portlist_change_stamp tells the cache
 * when its listing may be stale. machine_ports filters QSerialPortInfo's entries by the platform
 * rule. Only when an installed gate allows, existing entries from the extra-ports variable that
 * are not already listed are appended. The gate is an atomic function pointer, so it can be set on
 * one thread and read on discovery threads.
 */
#include "transport/portlist.h"

#include <QFileInfo>
#include "transport/serialport.h"
#include <atomic>
#include <chrono>
#include <mutex>
#if defined(Q_OS_LINUX)
#include <sys/stat.h>
#elif defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace {
std::atomic<PortListExtraGate> g_extraGate{nullptr};
const QLatin1String kMacCallOutMarker("cu.");
const QLatin1Char kExtraSeparator(',');
#if defined(Q_OS_LINUX)
constexpr char kDevDir[] = "/dev";
constexpr char kUdevDataDir[] = "/run/udev/data";

qint64 mtime_ns(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    // Nanoseconds since the epoch; a failed stat gives 0, which portlist_change_stamp turns into
    // the "unknown" stamp.
    return static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
#endif

QStringList machine_ports()
{
    QList<st_port_entry> ports;
    const QList<SerialPortInfo> infos = SerialPortInfo::availablePorts();
    for (const SerialPortInfo &info : infos)
        ports.append(st_port_entry{info.portName(), info.description()});
    return portlist_filter(ports, portlist_platform());
}
} // namespace

QStringList PortListCache::names(qint64 stamp, qint64 now_ms, const std::function<QStringList()> &list)
{
    // The listing is made again when nothing has been listed yet, when the stamp is 0 or has
    // changed, or when 10000 ms have passed. Listed at 5000 ms with stamp S, a call at 14999 ms
    // with S reuses the list; one at 15000 ms lists again.
    if (!m_valid || stamp == 0 || stamp != m_stamp || now_ms - m_listed_ms >= kPortListReuseMs) {
        m_names = list();
        m_valid = true;
        m_stamp = stamp;
        m_listed_ms = now_ms;
    }
    return m_names;
}

qint64 portlist_change_stamp()
{
#if defined(Q_OS_LINUX)
    const qint64 dev = mtime_ns(kDevDir);
    if (dev == 0)
        return 0;
    // Mixed so that neither time alone can cancel a change of the other.
    return dev ^ (mtime_ns(kUdevDataDir) * 31);
#else
    return 0;
#endif
}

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
        // Entries without a description are dropped on every platform.
        if (port.description.isEmpty())
            continue;
        // On macOS every device appears twice; only the call-out side is used.
        if (platform == PortPlatformMac && !port.name.contains(kMacCallOutMarker, Qt::CaseSensitive))
            continue;
        names << port.name;
    }
    return names;
}

// Whether an extra entry names something that exists now: a file (the
// simulator's pseudo-terminals), or on Windows also a defined DOS device
// ("COM5", which a Wine prefix maps to any device path).
static bool extra_entry_exists(const QString &path)
{
#if defined(Q_OS_WIN)
    wchar_t target[512];
    const std::wstring name = path.toStdWString();
    if (QueryDosDeviceW(name.c_str(), target, 512) != 0)
        return true;
#endif
    return QFileInfo::exists(path);
}

QStringList portlist_existing_extra(const QString &env_value)
{
    QStringList paths;
    const QStringList entries = env_value.split(kExtraSeparator);
    for (const QString &entry : entries) {
        const QString path = entry.trimmed();
        // Duplicates are checked against the paths already kept, so an existing path listed twice
        // appears once; a missing one is tested again at each repeat.
        if (path.isEmpty() || paths.contains(path))
            continue;
        if (extra_entry_exists(path))
            paths << path;
    }
    return paths;
}

void portlist_set_extra_ports_gate(PortListExtraGate gate)
{
    g_extraGate.store(gate, std::memory_order_release);
}

bool portlist_extra_ports_allowed()
{
    const PortListExtraGate gate = g_extraGate.load(std::memory_order_acquire);
    return gate != nullptr && gate();
}

QStringList portlist_all()
{
    QStringList names;
    const bool seams = portlist_extra_ports_allowed();
    // The machine's ports are skipped only when the gate allows it and the only-extra variable is
    // exactly "1".
    if (!seams || qgetenv(BREVANT_ONLY_EXTRA_PORTS_ENV) != "1") {
        static std::mutex lock;
        static PortListCache cache;
        const qint64 now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
        std::lock_guard<std::mutex> guard(lock);
        names = cache.names(portlist_change_stamp(), now_ms, machine_ports);
    }
    if (!seams)
        return names;
    const QString extra = QString::fromLocal8Bit(qgetenv(BREVANT_EXTRA_PORTS_ENV));
    for (const QString &path : portlist_existing_extra(extra)) {
        if (!names.contains(path))
            names << path;
    }
    return names;
}
