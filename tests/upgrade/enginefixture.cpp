/*
 * Implements the upgrade-engine test helpers: a process-wide capture of Qt log messages and seeded
 * byte patterns for image files. It also provides a package tree under a temporary application
 * directory, a simulated unit, a recorder of the engine's signals, and a count of open
 * descriptors. LogCapture and EngineRecorder guard their lists with std::mutex, because messages
 * and signals are appended on whichever thread produces them while tests read them. Package sets
 * BREVANT_APP_DIR in its constructor, so it must exist before anything reads that variable.
 */
#include "enginefixture.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>
#include <mutex>

#include "unit_config.h"
#include "upgrade/upgradedev.h"

namespace enginetest {

namespace {
// A standard mutex: the sanitizer sees it (Qt's own locks are not instrumented here).
std::mutex g_logLock;
QStringList g_log;
QtMessageHandler g_previous = nullptr;

// Every message is stored whatever its type. It reaches the previously installed handler only when
// ENGINE_TEST_VERBOSE is set, keeping test output quiet by default.
void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
{
    {
        std::lock_guard<std::mutex> lock(g_logLock);
        g_log << msg;
    }
    if (qEnvironmentVariableIsSet("ENGINE_TEST_VERBOSE") && g_previous)
        g_previous(type, ctx, msg);
}
}  // namespace

void LogCapture::install()
{
    // The previous handler is kept so verbose mode can still print through it.
    g_previous = qInstallMessageHandler(handler);
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(g_logLock);
    g_log.clear();
}

QStringList LogCapture::lines()
{
    std::lock_guard<std::mutex> lock(g_logLock);
    return g_log;
}

bool LogCapture::contains(const QString &text)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    for (const QString &line : g_log) {
        // A substring match, so a caller can look for part of a message.
        if (line.contains(text))
            return true;
    }
    return false;
}

QByteArray pattern(int size, int seed)
{
    QByteArray b(size, 0);
    // The seed is mixed into the starting state, so the same size and seed give the same bytes.
    // Each byte is the top 8 bits of the state after one multiply-and-add step.
    quint32 x = 0x9E3779B9u * static_cast<quint32>(seed + 1);
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<char>(x >> 24);
    }
    return b;
}

Package::Package(const QString &hd, int role)
{
    // Role 0 selects the master directory; any other value, not only 1, selects the slave one.
    const QString roleDir = role == 0 ? "MASTER_HEADSET" : "SLAVE_HEADSET";
    m_mcu = m_dir.path() + "/Upgrade/Upgrade_pack/" + roleDir + "/" + hd + "/MCU";
    QDir().mkpath(m_mcu);
    // The variable is process-wide, so the most recently constructed Package decides the
    // application directory.
    qputenv("BREVANT_APP_DIR", m_dir.path().toLocal8Bit());
}

QString Package::write(const QString &name, const QByteArray &content) const
{
    const QString path = m_mcu + "/" + name;
    QFile f(path);
    // Truncate replaces any earlier file of the same name.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
    return path;
}

bool SimUnit::start(const std::string &items)
{
    unitsim::UnitConfig config;
    std::string error;
    // Parsing, adding and starting each run only if the step before succeeded, and whichever fails
    // leaves its message in error.
    if (!unitsim::parse_unit_items(items, &config, &error) || m_sim.add_unit(config, &error) < 0
        || !m_sim.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return false;
    }
    return true;
}

QString SimUnit::path() const
{
    // Index 0, because start adds this object's unit as the simulator's first.
    return QString::fromStdString(m_sim.device_path(0));
}

int SimUnit::framesReceived()
{
    int n = 0;
    // Counts journal entries of kind FrameIn, which includes frames the unit did not accept.
    for (const auto &e : m_sim.journal(0)) {
        if (e.kind == unitsim::JournalEntry::FrameIn)
            ++n;
    }
    return n;
}

void EngineRecorder::attach(UpgradeDev *dev)
{
    // Connected without a context object, the lambdas run directly on the emitting thread, so the
    // lists are touched only under m_lock.
    QObject::connect(dev, &UpgradeDev::signal_upg_finished, [this](bool ok) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_finished << ok;
    });
    QObject::connect(dev, &UpgradeDev::signal_upg_progress, [this](int v) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_progress << v;
    });
    QObject::connect(dev, &UpgradeDev::signal_set_country_code, [this](uint32_t c) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_codes << c;
    });
}

namespace {
// An element-wise copy: an implicitly shared copy would let this thread and
// the recording thread touch one reference count.
template <class T> QList<T> unshared(const QList<T> &in)
{
    QList<T> out;
    out.reserve(in.size());
    for (const T &v : in)
        out.append(v);
    return out;
}
}  // namespace

QList<bool> EngineRecorder::finished() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return unshared(m_finished);
}

QList<int> EngineRecorder::progress() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return unshared(m_progress);
}

QList<uint32_t> EngineRecorder::codes() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return unshared(m_codes);
}

int openDescriptors(const QString &path)
{
    // The path is canonicalised because /proc/self/fd entries link to resolved paths, and the
    // comparison is exact.
    const QString target = QFileInfo(path).canonicalFilePath();
    int n = 0;
    const QDir fds("/proc/self/fd");
    // QDir::System includes entries whose targets are device files such as terminals, which Files
    // alone would skip.
    for (const QString &fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target)
            ++n;
    }
    return n;
}

}  // namespace enginetest
