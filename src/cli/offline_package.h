#pragma once
// update --package / upgrade --package: a package archive from a file instead
// of the update server, for sites without network access.
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

namespace cli_engine {

// Unpacks archive into the download directory (Upgrade/ of the application
// directory) the way a downloaded package is unpacked: the same entry checks
// before anything is written, the same staging and all-or-nothing swap, the
// directory held shared as an update client holds it. False with *error set
// when the file is missing or does not unpack; the directory is then as it
// was. The unpack gives up once *abort turns true (Ctrl-C).
bool install_offline_package(const QString &archive, QString *error, const std::atomic<bool> *abort = nullptr);

// A dry run's look at an archive: the same checks and unpack as
// install_offline_package(), into a temporary directory outside the
// application directory that goes with this object. The download directory
// and the package installed there are left as they are.
class StagedPackage
{
public:
    // False with *error set when the file is missing or does not unpack.
    bool stage(const QString &archive, QString *error);
    // The unpacked tree; it stands for Upgrade/ (empty before stage()).
    QString upgrade_dir() const { return m_upgradeDir; }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_upgradeDir;
};

}  // namespace cli_engine
