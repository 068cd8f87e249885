#pragma once
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>

class QProcess;

// Unpacks an upgrade archive with the platform's archive tool. The archive is
// checked first (no entry may leave the target), unpacked into a staging
// directory beside the target and moved into place only when the tool
// succeeded, so a failed or interrupted unpack never leaves half a package.
class MyZip : public QObject
{
    Q_OBJECT
public:
    explicit MyZip(QObject *parent = nullptr);

    // true when every entry of the archive is now under targetDir.
    bool decompressFile(const QString &archivePath, const QString &targetDir);
    // An owner's abort flag: once it is set, a running archive tool is
    // killed at once and the unpack fails (nothing is moved into place).
    void set_abort_flag(const std::atomic<bool> *abort) { m_abort = abort; }

private:
    enum Platform { PlatformWindows, PlatformMac, PlatformLinux, PlatformOther };
    static Platform _platform();

    bool _run_tool(Platform platform, const QString &archivePath, const QString &stagingDir);
    bool _run_7z(const QString &archivePath, const QString &stagingDir);
    bool _run_unzip(const QString &archivePath, const QString &stagingDir);
    // Waits a bounded time for the child while processing this thread's
    // events; false on time-out or abort.
    bool _wait(QProcess &process);
    bool _aborted() const { return m_abort != nullptr && m_abort->load(); }
    static bool _staging_is_clean(const QString &stagingDir);
    static bool _move_into_place(const QString &stagingDir, const QString &targetDir);

    QString m_7zPath;
    const std::atomic<bool> *m_abort = nullptr;
};
