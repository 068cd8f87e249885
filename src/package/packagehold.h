#pragma once
// A station that serves units from a package archive it installed
// (update --watch --package) holds its download directory's package for as
// long as it runs: the lock file "<dir>.hold" beside the directory (Upgrade.hold
// beside Upgrade/). While another living process holds it, no package is
// swapped into that directory (MyZip refuses), so a second station, an
// upgrade --package or a download never replaces the package under it;
// emptying the directory is kept off by the station's shared UpgradeDirLock.
// A process that dies leaves a hold that the next taker finds stale.
#include <QLockFile>
#include <QString>

#include <memory>

class PackageHold
{
public:
    // dir: the download directory (Upgrade/ of the application directory).
    explicit PackageHold(const QString &dir);
    PackageHold(const PackageHold &) = delete;
    PackageHold &operator=(const PackageHold &) = delete;

    // Takes the hold; false with *why (naming the holder) when another
    // living process has it.
    bool take(QString *why);

    // Another living process holds dir's package: *why says which.
    static bool held_by_another(const QString &dir, QString *why);

private:
    static QString _path(const QString &dir);
    static QString _holder_text(QLockFile &lock);

    QString m_dir;
    std::unique_ptr<QLockFile> m_lock;
};
