#include "cli/offline_package.h"

#include <QFileInfo>

#include "package/myzip.h"
#include "package/packagehold.h"
#include "package/upgradedirlock.h"
#include "package/upgvermanage.h"

namespace cli_engine {

namespace {
bool readable_file(const QString &archive, QString *error)
{
    const QFileInfo file(archive);
    if (file.isFile() && file.isReadable())
        return true;
    *error = "no package file " + archive;
    return false;
}

QString unpack_error(const QString &archive)
{
    return "the package " + archive + " did not unpack (damaged, too large or not a package archive)";
}
}  // namespace

bool install_offline_package(const QString &archive, QString *error, const std::atomic<bool> *abort)
{
    if (!readable_file(archive, error))
        return false;
    const QFileInfo file(archive);
    // Another run must not empty the directory while the package goes in.
    UpgradeDirLock dirLock(UpgradeDirLock::Shared, UpgradeDirLock::kSharedWaitMs);
    if (dirLock.busy()) {
        *error = "the download directory is being emptied by another run";
        return false;
    }
    UpgVerManage *store = UpgVerManage::get_instance();
    const QString target = store->get_upg_file_path();
    // A station serving units from the package there keeps it.
    if (PackageHold::held_by_another(target, error)) {
        *error = "package not installed: " + *error;
        return false;
    }
    // A swap a crash cut short is made whole before a new one begins.
    MyZip::recover_unfinished(target);
    MyZip zip;
    zip.set_abort_flag(abort);
    if (!zip.decompressFile(file.absoluteFilePath(), target)) {
        *error = unpack_error(archive);
        return false;
    }
    store->reload();
    return true;
}

bool StagedPackage::stage(const QString &archive, QString *error)
{
    m_upgradeDir.clear();
    if (!readable_file(archive, error))
        return false;
    // In the system's temporary directory: nothing appears in or beside the
    // download directory, where another run might take it for a package.
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        *error = "no temporary directory to look at the package in: " + m_dir->errorString();
        return false;
    }
    const QString unpacked = m_dir->path() + QStringLiteral("/Upgrade");
    MyZip zip;
    if (!zip.unpack_only(QFileInfo(archive).absoluteFilePath(), unpacked)) {
        *error = unpack_error(archive);
        return false;
    }
    m_upgradeDir = unpacked;
    return true;
}

}  // namespace cli_engine
