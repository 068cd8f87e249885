#include "package/upgvermanage.h"

#include "app/appdir.h"
#include "transport/tracelog.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <cstring>

namespace {
const char kModulePath[] = "../K3720_Headset_Upgrade/User/Module/upgvermanage";

const char kUpgradeDir[] = "/Upgrade/";
const char kUpgradeDirName[] = "/Upgrade";
const char kHeadsetPackDir[] = "/Upgrade/Upgrade_pack/";
// The packages' directories inside the download directory.
const char kHeadsetPackSub[] = "/Upgrade_pack/";
const char k24GPackSub[] = "/Upgrade_pack_2.4G/";
const char kVersionFileName[] = "/K3720_upg.ini";
const char kHeadsetArchive[] = "/Upgrade/Upgrade_pack.zip";
const char k24GArchive[] = "/Upgrade/Upgrade_pack_2.4G.zip";

const char kMasterDir[] = "/MASTER_HEADSET/";
const char kSlaveDir[] = "/SLAVE_HEADSET/";
const char kMcuDir[] = "/MCU/";
const char kAvdDir[] = "/AVD/";
const char kRtxDir[] = "/RTX/";

const char kListKey[] = "upgrade/list";
const char kListSeparator[] = "%";
const char kPuMcuKey[] = "/PU_MCU_APP";
const char kPuAvdKey[] = "/PU_AVD_APP";
const char kBsMcuKey[] = "/BS_MCU_APP";
const char kBsAvdKey[] = "/BS_AVD_APP";

const char kUnknownRoleVersion[] = "V0.0.0.0";

void set_field(char (&field)[UPG_VER_FIELD_LEN], const QString &value)
{
    std::memset(field, 0, sizeof field);
    const QByteArray utf8 = value.toUtf8();
    std::memcpy(field, utf8.constData(), qMin<size_t>(size_t(utf8.size()), sizeof field));
}

// A hardware version names one directory of the package; anything that could
// leave the package tree is refused.
bool is_plain_dir_name(const QString &name)
{
    return name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}
} // namespace

UpgVerManage *UpgVerManage::s_instance = nullptr;
std::mutex UpgVerManage::s_instanceMutex;

UpgVerManage *UpgVerManage::get_instance()
{
    std::lock_guard<std::mutex> locker(s_instanceMutex);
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
    _load(_config_path_for_kind(KindHeadset));
}

UpgVerManage::~UpgVerManage() = default;

QString UpgVerManage::field_text(const char (&field)[UPG_VER_FIELD_LEN])
{
    int len = 0;
    while (len < UPG_VER_FIELD_LEN && field[len] != '\0')
        ++len;
    return QString::fromUtf8(field, len);
}

QString UpgVerManage::_config_path_for_kind(int kind)
{
    return version_file_in(app_dir_path() + kUpgradeDirName, kind);
}

QString UpgVerManage::version_file_in(const QString &upgradeDir, int kind)
{
    switch (kind) {
    case KindHeadset:
    case KindRtx:
        return upgradeDir + kHeadsetPackSub + kVersionFileName;
    case Kind24G:
        return upgradeDir + k24GPackSub + kVersionFileName;
    default:
        return QString();
    }
}

void UpgVerManage::load_version_file(const QString &path)
{
    _load(path);
}

QString UpgVerManage::_log_config_path(const QString &path)
{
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

QList<_dev_upg_info> UpgVerManage::_read_list(QSettings &settings)
{
    QList<_dev_upg_info> list;
    const QString joined = settings.value(QLatin1String(kListKey)).toString();
    if (joined.isEmpty())
        return list;
    // Empty parts are kept: "A%%B" names three hardware versions.
    const QStringList hdVers = joined.split(QLatin1String(kListSeparator));
    for (const QString &hd : hdVers) {
        _dev_upg_info info;
        std::memset(&info, 0, sizeof info);
        set_field(info.dev_hd_ver, hd);
        set_field(info.pu_soft_app_ver, settings.value(hd + kPuMcuKey).toString());
        set_field(info.pu_soft_avd_ver, settings.value(hd + kPuAvdKey).toString());
        set_field(info.bs_soft_app_ver, settings.value(hd + kBsMcuKey).toString());
        set_field(info.bs_soft_avd_ver, settings.value(hd + kBsAvdKey).toString());
        list.append(info);
    }
    return list;
}

void UpgVerManage::_log_list(const QList<_dev_upg_info> &list)
{
    for (const _dev_upg_info &info : list) {
        qDebug("dev_hd_ver:%s", qUtf8Printable(field_text(info.dev_hd_ver)));
        qDebug("pu_soft_app_ver:%s", qUtf8Printable(field_text(info.pu_soft_app_ver)));
        qDebug("pu_soft_avd_ver:%s", qUtf8Printable(field_text(info.pu_soft_avd_ver)));
        qDebug("bs_soft_app_ver:%s", qUtf8Printable(field_text(info.bs_soft_app_ver)));
        qDebug("bs_soft_avd_ver:%s", qUtf8Printable(field_text(info.bs_soft_avd_ver)));
    }
}

// Builds the new settings and records without holding the lock, then swaps
// them in at once so that a lookup sees either the old or the new package.
void UpgVerManage::_load(const QString &path)
{
    if (path.isEmpty())
        return;
    auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    settings->setIniCodec("UTF-8");
    QList<_dev_upg_info> list = _read_list(*settings);
    _log_list(list);
    std::lock_guard<std::mutex> locker(m_lock);
    m_path = path;
    m_settings = std::move(settings);
    m_list = std::move(list);
}

void UpgVerManage::Update_configuration_file(int kind)
{
    _load(_config_path_for_kind(kind));
}

void UpgVerManage::reload()
{
    QString path;
    {
        std::lock_guard<std::mutex> locker(m_lock);
        path = m_path;
    }
    _load(path);
}

bool UpgVerManage::get_internal_upg_version_list(QList<_dev_upg_info> &list)
{
    std::lock_guard<std::mutex> locker(m_lock);
    if (!m_settings)
        return false;
    const QList<_dev_upg_info> read = _read_list(*m_settings);
    if (read.isEmpty())
        return false;
    list.append(read);
    return true;
}

QString UpgVerManage::_version_of(const QString &hdVer, int role, VerKind which)
{
    std::lock_guard<std::mutex> locker(m_lock);
    for (const _dev_upg_info &info : qAsConst(m_list)) {
        if (field_text(info.dev_hd_ver) != hdVer)
            continue;
        if (role == RoleSlave) {
            switch (which) {
            case VerMcu: return field_text(info.pu_soft_app_ver);
            case VerAvd: return field_text(info.pu_soft_avd_ver);
            case VerRtx: return field_text(info.pu_soft_rtx_ver);
            }
        } else if (role == RoleMaster) {
            switch (which) {
            case VerMcu: return field_text(info.bs_soft_app_ver);
            case VerAvd: return field_text(info.bs_soft_avd_ver);
            case VerRtx: return field_text(info.bs_soft_rtx_ver);
            }
        }
        return QLatin1String(kUnknownRoleVersion);
    }
    return QString();
}

QString UpgVerManage::get_mcu_ver(QString hdVer, int role) { return _version_of(hdVer, role, VerMcu); }
QString UpgVerManage::get_avd_ver(QString hdVer, int role) { return _version_of(hdVer, role, VerAvd); }
QString UpgVerManage::get_rtx_ver(QString hdVer, int role) { return _version_of(hdVer, role, VerRtx); }

// Directory of one firmware kind for a hardware version and role; empty for
// an unknown role or a hardware version that is not a plain name.
QString UpgVerManage::_kind_dir(const QString &hdVer, int role, const char *kindDir)
{
    QString dir = app_dir_path() + kHeadsetPackDir;
    if (role == RoleSlave) {
        dir += kSlaveDir;
    } else if (role == RoleMaster) {
        dir += kMasterDir;
    } else {
        qDebug() << "Unknown Dev Type";
        return QString();
    }
    if (!is_plain_dir_name(hdVer)) {
        qDebug() << "Invalid hardware version:" << hdVer;
        return QString();
    }
    return dir + hdVer + kindDir;
}

void UpgVerManage::_log_file_state(const QString &path)
{
    if (QFileInfo::exists(path))
        qDebug() << "file exist, path = " << path;
    else
        qDebug() << "file not exist, path = " << path;
}

// Package directories hold one file per marker; entries are taken in name
// order so that the choice does not depend on the file system.
QString UpgVerManage::_find_file(const QString &hdVer, int role, const char *kindDir,
                                 const char *marker, bool emptyWhenMissing)
{
    const QString dir = _kind_dir(hdVer, role, kindDir);
    if (dir.isEmpty())
        return QString();
    QString result = dir;
    bool found = false;
    const QStringList entries = QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &entry : entries) {
        if (entry.contains(QLatin1String(marker), Qt::CaseSensitive)) {
            result += entry;
            found = true;
            break;
        }
    }
    if (!found && emptyWhenMissing)
        return QString();
    _log_file_state(result);
    return result;
}

QString UpgVerManage::get_internal_upg_mcu_file(QString hdVer, int role)
{
    return _find_file(hdVer, role, kMcuDir, ".bin", false);
}

QString UpgVerManage::get_internal_upg_avd_preloader_file(QString hdVer, int role)
{
    return _find_file(hdVer, role, kAvdDir, "pre_loader.bin", false);
}

QString UpgVerManage::get_internal_upg_avd_flashloader_file(QString hdVer, int role)
{
    return _find_file(hdVer, role, kAvdDir, "flash_loader.bin", false);
}

QString UpgVerManage::get_internal_upg_avd_cola_file(QString hdVer, int role)
{
    return _find_file(hdVer, role, kAvdDir, "Conf.spihex", false);
}

QString UpgVerManage::get_internal_upg_avd_att_file(QString hdVer, int role)
{
    return _find_file(hdVer, role, kAvdDir, "att.spihex", true);
}

QString UpgVerManage::get_internal_upg_avd_firmware_file(QString hdVer, int role)
{
    return _find_file(hdVer, role, kAvdDir, "DA.spihex", false);
}

QString UpgVerManage::get_internal_upg_rtx_file(QString hdVer, int role)
{
    return _find_file(hdVer, role, kRtxDir, ".spihex", false);
}

QString UpgVerManage::get_internal_upg_rtx_preloader_file(QString hdVer, int role)
{
    return _find_file(hdVer, role, kRtxDir, "pre_loader.bin", false);
}

QString UpgVerManage::get_internal_upg_rtx_flashloader_file(QString hdVer, int role)
{
    return _find_file(hdVer, role, kRtxDir, "flash_loader.bin", false);
}

QStringList UpgVerManage::get_internal_upg_dsp_fw_file_list(QString hdVer, int role)
{
    QStringList files;
    const QString dir = _kind_dir(hdVer, role, kMcuDir);
    if (dir.isEmpty())
        return files;
    const QStringList entries = QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &entry : entries) {
        if (!entry.contains(QLatin1String(".dat"), Qt::CaseSensitive))
            continue;
        files.append(dir + entry);
        qDebug() << "dsp file:" << dir + entry;
    }
    return files;
}

QString UpgVerManage::get_ziped_upg_pack_name() { return app_dir_path() + kHeadsetArchive; }
QString UpgVerManage::get_ziped_upg_pack_24G_name() { return app_dir_path() + k24GArchive; }
QString UpgVerManage::get_ziped_upg_pack_Rtx_name() { return app_dir_path() + kHeadsetArchive; }
QString UpgVerManage::get_upg_file_path() { return app_dir_path() + kUpgradeDir; }
