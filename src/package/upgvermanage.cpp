/*
 * Keeps one process-wide UpgVerManage, created on the first get_instance() under a mutex; its
 * constructor loads the headset version file from the download directory. Path helpers map a
 * package kind to a directory under <appdir>/Upgrade, where headset and Rtx share one directory
 * and 2.4G has its own, and then to the version file in it. _load() opens the package outside
 * m_lock and then swaps m_path and m_package under it. Version lookups copy the held package
 * through package() first, while image file lookups open the installed headset package afresh on
 * each call.
 */
#include "package/upgvermanage.h"

#include "app/appdir.h"
#include "transport/tracelog.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>


namespace {
// Passed to the trace macro as the location text of each log line.
const char kModulePath[] = "../K3720_Headset_Upgrade/User/Module/upgvermanage";

const char kUpgradeDir[] = "/Upgrade/";
// Has no trailing slash, because the package sub-paths start with their own, so joining them gives
// exactly one separator.
const char kUpgradeDirName[] = "/Upgrade";
// The packages' directories inside the download directory.
const char kHeadsetPackSub[] = "/Upgrade_pack/";
const char k24GPackSub[] = "/Upgrade_pack_2.4G/";
// The Rtx archive name uses this same headset path.
const char kHeadsetArchive[] = "/Upgrade/Upgrade_pack.zip";
const char k24GArchive[] = "/Upgrade/Upgrade_pack_2.4G.zip";

// The package directory of a version file composed as version_file_in() does.
QString package_dir_of(const QString &versionFile)
{
    // Strips the version file name when the path ends with it and keeps the trailing slash; for
    // example ".../Upgrade/Upgrade_pack/" plus the name gives back ".../Upgrade/Upgrade_pack/".
    // Any other path falls back to its parent directory plus a slash.
    const QLatin1String name(FirmwarePackage::kVersionFileName);
    if (versionFile.endsWith(name))
        return versionFile.left(versionFile.size() - name.size());
    return QFileInfo(versionFile).path() + QLatin1Char('/');
}
} // namespace

UpgVerManage *UpgVerManage::s_instance = nullptr;
std::mutex UpgVerManage::s_instanceMutex;

UpgVerManage *UpgVerManage::get_instance()
{
    std::lock_guard<std::mutex> locker(s_instanceMutex);
    // Created without a parent and lives until destroy_instance().
    if (!s_instance)
        s_instance = new UpgVerManage(nullptr);
    return s_instance;
}

void UpgVerManage::destroy_instance()
{
    std::lock_guard<std::mutex> locker(s_instanceMutex);
    if (s_instance) {
        qDebug() << "delete";
        delete s_instance;
        s_instance = nullptr;
    }
}

UpgVerManage::UpgVerManage(QObject *parent) : QObject(parent)
{
    // Starts with the headset version file selected. A later Update_configuration_file() can
    // switch to another kind.
    _load(_config_path_for_kind(KindHeadset));
}

UpgVerManage::~UpgVerManage() = default;

QString UpgVerManage::_config_path_for_kind(int kind)
{
    return version_file_in(download_dir(), kind);
}

QString UpgVerManage::package_dir_in(const QString &upgradeDir, int kind)
{
    // Headset and Rtx share the headset package directory. An unknown kind, say 5, yields an empty
    // string: version_file_in() passes it through as empty, and _load() then returns without
    // touching the held package.
    switch (kind) {
    case KindHeadset:
    case KindRtx:
        return upgradeDir + kHeadsetPackSub;
    case Kind24G:
        return upgradeDir + k24GPackSub;
    default:
        return QString();
    }
}

QString UpgVerManage::version_file_in(const QString &upgradeDir, int kind)
{
    const QString dir = package_dir_in(upgradeDir, kind);
    return dir.isEmpty() ? QString() : dir + FirmwarePackage::kVersionFileName;
}

QString UpgVerManage::download_dir()
{
    return app_dir_path() + kUpgradeDirName;
}

FirmwarePackage UpgVerManage::installed_package(int kind)
{
    // Builds a value for the kind's directory in the real download directory. Unlike _load(), it
    // is not stored, so each call sees the files as they are on disk at that moment.
    return FirmwarePackage::at(package_dir_in(download_dir(), kind));
}

QString UpgVerManage::_log_config_path(const QString &path)
{
    // Only logs; the path is returned unchanged whether or not the file exists.
    if (QFileInfo::exists(path))
        BREVANT_TRACE_STREAM(kModulePath) << "file exist, path = " << path;
    else
        BREVANT_TRACE_STREAM(kModulePath) << "file not exist, path = " << path;
    return path;
}

QString UpgVerManage::get_internal_upg_config_path()
{
    return _log_config_path(_config_path_for_kind(KindHeadset));
}

QString UpgVerManage::get_internal_upg_config_path_24G()
{
    return _log_config_path(_config_path_for_kind(Kind24G));
}

QString UpgVerManage::get_internal_upg_config_path_Rtx()
{
    return _log_config_path(_config_path_for_kind(KindRtx));
}

void UpgVerManage::_log_list(const QList<_dev_upg_info> &list)
{
    using F = FirmwarePackage;
    // Writes one block of five log lines per record, each field rendered through field_text().
    for (const _dev_upg_info &info : list) {
        qDebug("dev_hd_ver:%s", qUtf8Printable(F::field_text(info.dev_hd_ver)));
        qDebug("pu_soft_app_ver:%s", qUtf8Printable(F::field_text(info.pu_soft_app_ver)));
        qDebug("pu_soft_avd_ver:%s", qUtf8Printable(F::field_text(info.pu_soft_avd_ver)));
        qDebug("bs_soft_app_ver:%s", qUtf8Printable(F::field_text(info.bs_soft_app_ver)));
        qDebug("bs_soft_avd_ver:%s", qUtf8Printable(F::field_text(info.bs_soft_avd_ver)));
    }
}

// Opens the package without holding the lock, then swaps it in at once so
// that a lookup sees either the old or the new package.
void UpgVerManage::_load(const QString &path)
{
    // An unknown kind gives an empty path, and then the previous path and package stay as they
    // were.
    if (path.isEmpty())
        return;
    // Opening reads files, so it happens before m_lock is taken; lookups on other threads are not
    // held up while the disk is read.
    FirmwarePackage package = FirmwarePackage::open(package_dir_of(path));
    _log_list(package.records());
    // Path and package change together under the lock, so reload() never pairs a new path with an
    // old package.
    std::lock_guard<std::mutex> locker(m_lock);
    m_path = path;
    m_package = std::move(package);
}

void UpgVerManage::Update_configuration_file(int kind)
{
    _load(_config_path_for_kind(kind));
}

void UpgVerManage::reload()
{
    // The path is copied out under the lock, and the lock is dropped before _load(), which takes
    // m_lock itself. std::mutex is not recursive, so holding it across that call would deadlock.
    QString path;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        path = m_path;
    }
    _load(path);
}

FirmwarePackage UpgVerManage::package() const
{
    std::lock_guard<std::mutex> locker(m_lock);
    // The copy is taken under the lock, and callers work on it after the lock is released,
    // unaffected by a concurrent swap.
    return m_package;
}

bool UpgVerManage::get_internal_upg_version_list(QList<_dev_upg_info> &list)
{
    // Records are appended to whatever the list already holds. The call returns false and leaves
    // the list unchanged when the selected package has no records.
    const QList<_dev_upg_info> read = package().records();
    if (read.isEmpty())
        return false;
    list.append(read);
    return true;
}

// Each lookup works on its own copy, so two lookups in a row can see different packages if a
// reload happens between them.
QString UpgVerManage::get_mcu_ver(QString hdVer, int role) { return package().mcu_version(hdVer, role); }
QString UpgVerManage::get_avd_ver(QString hdVer, int role) { return package().avd_version(hdVer, role); }
QString UpgVerManage::get_rtx_ver(QString hdVer, int role) { return package().rtx_version(hdVer, role); }

// The firmware files are always those of the headset package in the
// download directory, whichever version file is selected.
QString UpgVerManage::_file(const QString &hdVer, int role, FirmwarePackage::Image image)
{
    return installed_package(KindHeadset).image_path(hdVer, role, image);
}

using F = FirmwarePackage;
QString UpgVerManage::get_internal_upg_mcu_file(QString hdVer, int role) { return _file(hdVer, role, F::ImageMcu); }
QString UpgVerManage::get_internal_upg_avd_preloader_file(QString hdVer, int role)
{
    return _file(hdVer, role, F::ImageAvdPreloader);
}
QString UpgVerManage::get_internal_upg_avd_flashloader_file(QString hdVer, int role)
{
    return _file(hdVer, role, F::ImageAvdFlashloader);
}
QString UpgVerManage::get_internal_upg_avd_cola_file(QString hdVer, int role)
{
    return _file(hdVer, role, F::ImageAvdCola);
}
QString UpgVerManage::get_internal_upg_avd_att_file(QString hdVer, int role)
{
    return _file(hdVer, role, F::ImageAvdAtt);
}
QString UpgVerManage::get_internal_upg_avd_firmware_file(QString hdVer, int role)
{
    return _file(hdVer, role, F::ImageAvdFirmware);
}
QString UpgVerManage::get_internal_upg_rtx_file(QString hdVer, int role) { return _file(hdVer, role, F::ImageRtx); }
QString UpgVerManage::get_internal_upg_rtx_preloader_file(QString hdVer, int role)
{
    return _file(hdVer, role, F::ImageRtxPreloader);
}
QString UpgVerManage::get_internal_upg_rtx_flashloader_file(QString hdVer, int role)
{
    return _file(hdVer, role, F::ImageRtxFlashloader);
}
QStringList UpgVerManage::get_internal_upg_dsp_fw_file_list(QString hdVer, int role)
{
    // Like _file(), this always uses the headset package, whichever kind is selected.
    return installed_package(KindHeadset).dsp_image_paths(hdVer, role);
}

QString UpgVerManage::get_ziped_upg_pack_name() { return app_dir_path() + kHeadsetArchive; }
QString UpgVerManage::get_ziped_upg_pack_24G_name() { return app_dir_path() + k24GArchive; }
// Rtx shares the headset archive, just as package_dir_in() maps both kinds to one directory.
QString UpgVerManage::get_ziped_upg_pack_Rtx_name() { return app_dir_path() + kHeadsetArchive; }
// Has a trailing slash, unlike download_dir().
QString UpgVerManage::get_upg_file_path() { return app_dir_path() + kUpgradeDir; }
