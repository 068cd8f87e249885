#pragma once
// The file a download is written to before it is complete: beside the
// archive's final name, "<archive>.part-<random>", with the lock file
// "<part>.lock" held while its process writes it. A process killed in the
// middle of a download leaves both behind; sweep_partial_downloads() removes
// every part whose lock no living process holds, at the next start and at
// each download check. The lock is taken before the part is created, so a
// part without a held lock is always a dead process's.
#include <QFile>
#include <QLockFile>
#include <QString>

#include <memory>

class PartialDownload
{
public:
    // Picks a free name beside archivePath, locks it and creates the file.
    explicit PartialDownload(const QString &archivePath);
    // Removes the file (unless kept) and then its lock.
    ~PartialDownload();
    PartialDownload(const PartialDownload &) = delete;
    PartialDownload &operator=(const PartialDownload &) = delete;

    bool is_open() const { return m_file.isOpen(); }
    QFile &file() { return m_file; }
    QString fileName() const { return m_file.fileName(); }
    // The file was renamed into place: not removed at the end.
    void keep() { m_keep = true; }

private:
    QFile m_file;
    std::unique_ptr<QLockFile> m_lock;
    bool m_keep = false;
};

// Removes the parts in dir whose writer is gone; returns how many went.
int sweep_partial_downloads(const QString &dir);
