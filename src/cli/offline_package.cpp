#include "cli/offline_package.h"

#include <QFileInfo>

#include "package/myzip.h"
#include "package/upgradedirlock.h"
#include "package/upgvermanage.h"

namespace cli_engine {

bool install_offline_package(const QString &archive, QString *error)
{
    const QFileInfo file(archive);
    if (!file.isFile() || !file.isReadable()) {
        *error = "no package file " + archive;
        return false;
    }
    // Another run must not empty the directory while the package goes in.
    UpgradeDirLock dirLock(UpgradeDirLock::Shared, UpgradeDirLock::kSharedWaitMs);
    if (dirLock.busy()) {
        *error = "the download directory is being emptied by another run";
        return false;
    }
    UpgVerManage *store = UpgVerManage::get_instance();
    const QString target = store->get_upg_file_path();
    // A swap a crash cut short is made whole before a new one begins.
    MyZip::recover_unfinished(target);
    MyZip zip;
    if (!zip.decompressFile(file.absoluteFilePath(), target)) {
        *error = "the package " + archive + " did not unpack (damaged, too large or not a package archive)";
        return false;
    }
    store->reload();
    return true;
}

}  // namespace cli_engine
