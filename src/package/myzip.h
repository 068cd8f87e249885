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

    // true when every entry of the archive is now under targetDir. Refused
    // while another process's station holds targetDir (PackageHold).
    bool decompressFile(const QString &archivePath, const QString &targetDir);
    // The checks and the unpack of decompressFile() without its swap: every
    // entry goes into stagingDir (created when missing; the caller's own,
    // empty directory) and nothing else is touched, for a look at a package
    // that must leave the installed one as it is. True when the archive
    // passed every check and unpacked whole.
    bool unpack_only(const QString &archivePath, const QString &stagingDir);
    // The archive check gives up once *abort turns true (a client whose card
    // went away), and a running archive tool is killed at once (the unpack
    // fails, nothing is moved into place). The flag must outlive the calls.
    void set_abort_flag(const std::atomic<bool> *abort) { m_abort = abort; }
    // Replaces the time limit of the archive tool (unpack_time_limit_ms)
    // for callers that know better: a test of a hung tool.
    void set_time_limit_ms(qint64 ms) { m_limitMs = ms; }

    // How long the archive tool may take for an archive that declares this
    // many unpacked bytes: a floor for a slow machine (a USB stick, a virus
    // scanner, a busy laptop) plus a term per MiB, so that only a tool that
    // hangs is stopped, never a slow one.
    static qint64 unpack_time_limit_ms(quint64 declaredBytes);
    static constexpr qint64 kToolFloorMs = 90000;
    static constexpr qint64 kToolMsPerMiB = 2000;

    // Start-up recovery: every work directory beside targetDir whose process
    // is gone (a crash in the middle of an unpack or a swap) is brought back
    // to one whole package (package_swap_recover) and removed, unless it
    // keeps an old entry that could not be moved back. Returns how many went.
    static int recover_unfinished(const QString &targetDir);
    // The same at a program's start, beside other runs: under the download
    // directory's shared lock, tried once. While another run empties the
    // directory nothing is done; the next download check recovers then.
    static int recover_unfinished_at_start(const QString &targetDir);

private:
    enum Platform { PlatformWindows, PlatformMac, PlatformLinux, PlatformOther };
    static Platform _platform();
    // An archive tool for this platform, and an archive that passes the
    // entry checks: asked before anything is unpacked.
    bool _may_unpack(Platform platform, const QString &archivePath);

    bool _run_tool(Platform platform, const QString &archivePath, const QString &stagingDir);
    bool _run_7z(const QString &archivePath, const QString &stagingDir);
    bool _run_unzip(const QString &archivePath, const QString &stagingDir);
    // Waits for the child, at most the archive's time limit, while
    // processing this thread's events; false on time-out or abort.
    bool _wait(QProcess &process);
    bool _aborted() const { return m_abort != nullptr && m_abort->load(); }
    static bool _staging_is_clean(const QString &stagingDir);
    static bool _may_replace(const QString &targetDir);
    static bool _make_writable(const QString &stagingDir);
    static bool _move_into_place(const QString &stagingDir, const QString &targetDir, const QString &asideDir);

    QString m_7zPath;
    const std::atomic<bool> *m_abort = nullptr;
    qint64 m_limitMs = -1;          // set_time_limit_ms, or none
    quint64 m_declaredBytes = 0;    // of the archive being unpacked
};
