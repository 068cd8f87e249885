#pragma once
// Shared helpers of the upgrade-engine tests: a package tree under a
// temporary application directory, a simulated unit on a pseudo-terminal,
// and a capture of the log.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <mutex>
#include <string>

#include "unit_simulator.h"

class UpgradeDev;

namespace enginetest {

// Log lines of the whole process, in order.
class LogCapture
{
public:
    static void install();
    static void clear();
    static QStringList lines();
    static bool contains(const QString &text);
};

// Deterministic image contents.
QByteArray pattern(int size, int seed);

// Upgrade/Upgrade_pack/<role dir>/<hd>/MCU under a temporary application
// directory that BREVANT_APP_DIR points to.
class Package
{
public:
    explicit Package(const QString &hd = "H001", int role = 0);
    QString mcuDir() const { return m_mcu; }
    QString write(const QString &name, const QByteArray &content) const;
    QString root() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QString m_mcu;
};

// One simulated unit running on its own thread.
class SimUnit
{
public:
    bool start(const std::string &items);
    QString path() const;
    unitsim::UnitSimulator &sim() { return m_sim; }
    // HUP frames the unit received, accepted or not.
    int framesReceived();

private:
    unitsim::UnitSimulator m_sim;
};

// The engine's signals, recorded on the emitting thread under a standard
// mutex (Qt's event queue synchronises through locks the thread checker
// cannot see, so queued delivery would look racy to it).
class EngineRecorder
{
public:
    void attach(UpgradeDev *dev);
    QList<bool> finished() const;
    QList<int> progress() const;
    QList<uint32_t> codes() const;

private:
    mutable std::mutex m_lock;
    QList<bool> m_finished;
    QList<int> m_progress;
    QList<uint32_t> m_codes;
};

// Number of this process's descriptors open on path.
int openDescriptors(const QString &path);

}  // namespace enginetest
