#include "app/settingmanage.h"

#include "app/appdir.h"
#include "app/filecodebase64.h"
#include "transport/tracelog.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

namespace {
const char kModulePath[] = "../K3720_Headset_Upgrade/User/Module/settingmanage";
const char kSettingsDir[] = "/settings";
const char kEncodedFile[] = "/settings/azM3NDAuaW5p";
const char kWorkingCopy[] = "/settings/tmp";
} // namespace

std::atomic<bool> SettingManage::_IniFlag{false};
SettingManage *SettingManage::_instance = nullptr;
std::mutex SettingManage::_mutex;

QString SettingManage::encoded_file_path()
{
    return app_dir_path() + QLatin1String(kEncodedFile);
}

QString SettingManage::working_copy_path()
{
    return app_dir_path() + QLatin1String(kWorkingCopy);
}

SettingManage *SettingManage::get_instance()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_instance)
        _instance = new SettingManage;
    return _instance;
}

void SettingManage::destroy_instance()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_instance)
        return;
    qDebug() << "destroy_instance";
    qDebug() << "delete";
    delete _instance;
    _instance = nullptr;
}

SettingManage::SettingManage()
    : _tmpPath(working_copy_path())
    , _filePath(encoded_file_path())
{
    // Only a file that decodes into a written working copy makes the store
    // live; anything else runs on the readers' defaults and leaves the
    // encoded file as it is.
    FileCodeBase64 codec;
    _IniFlag = codec.file_decode(_filePath, _tmpPath);
    _settings = new QSettings(_tmpPath, QSettings::IniFormat);
    _settings->setIniCodec("UTF-8");
}

SettingManage::~SettingManage()
{
    BREVANT_TRACE_STREAM(kModulePath) << "delete";
    delete _settings; // flushes pending changes into the working copy
    _settings = nullptr;
    const bool wasLive = _IniFlag.exchange(false);
    // A store that never decoded a settings file has nothing to write back;
    // encoding a stale working copy would invent a settings file.
    if (wasLive) {
        FileCodeBase64 codec;
        codec.file_encode(_tmpPath, _filePath);
    }
    QFile::remove(_tmpPath);
}

QVariant SettingManage::settings_get(const QString &key)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_instance || !_instance->_settings || !_IniFlag)
        return QVariant();
    return _instance->_settings->value(key);
}

void SettingManage::settings_set(const QString &key, const QVariant &value)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_instance || !_instance->_settings || !_IniFlag)
        return;
    _instance->_settings->setValue(key, value);
    // Into the working copy now, not on some later event of the creating thread.
    _instance->_settings->sync();
}

bool SettingManage::isInited()
{
    return _IniFlag;
}

void SettingManage::set_settings_file_permission(int permissions)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_instance || _instance->_tmpPath.isEmpty())
        return;
    QFile::setPermissions(_instance->_tmpPath, QFileDevice::Permissions(permissions));
}

bool SettingManage::write_encoded_settings(const QString &iniText)
{
    if (!QDir().mkpath(app_dir_path() + QLatin1String(kSettingsDir)))
        return false;
    QSaveFile file(encoded_file_path());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray encoded = iniText.toUtf8().toBase64();
    if (file.write(encoded) != encoded.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

QString SettingManage::read_encoded_settings()
{
    QFile file(encoded_file_path());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray data = file.readAll();
    if (!FileCodeBase64::is_valid_base64(data))
        return QString();
    return QString::fromUtf8(QByteArray::fromBase64(FileCodeBase64::without_white_space(data)));
}
