#include "app/settingmanage.h"

#include "app/appdir.h"
#include "app/filecodebase64.h"
#include "transport/tracelog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>
#include <QSettings>

namespace {
const char kModulePath[] = "../K3720_Headset_Upgrade/User/Module/settingmanage";
const char kSettingsDir[] = "/settings";
const char kEncodedFile[] = "/settings/azM3NDAuaW5p";
const char kWorkingCopy[] = "/settings/tmp-";
const char kMergeSuffix[] = ".merge";
// As FileCodeBase64::file_encode names the lock of its target.
const char kLockSuffix[] = ".lock";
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
    return app_dir_path() + QLatin1String(kWorkingCopy) + QString::number(QCoreApplication::applicationPid());
}

QString SettingManage::lock_file_path()
{
    return encoded_file_path() + QLatin1String(kLockSuffix);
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
    if (_IniFlag) {
        QFile copy(_tmpPath);
        if (copy.open(QIODevice::ReadOnly))
            _decodedText = QString::fromUtf8(copy.readAll());
    }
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
    // encoding a stale working copy would invent a settings file. One that
    // set nothing leaves the file to the other processes.
    if (wasLive && !_changed.isEmpty())
        _write_back();
    QFile::remove(_tmpPath);
}

// Another process (the program beside a command-line run) may have written
// the encoded file since this one read it: its keys stay, only the keys set
// here are put over them. Without a readable file the text read at the start
// is the base, so a server address is never lost to a rebuilt file.
void SettingManage::_write_back()
{
    QLockFile lock(lock_file_path());
    lock.setStaleLockTime(0); // only a holder that is gone counts as stale
    if (!lock.tryLock(kLockWaitMs))
        qWarning() << "settings lock busy for" << kLockWaitMs << "ms; writing the changes anyway:"
                   << lock_file_path();
    QString base = read_encoded_settings();
    if (base.isEmpty())
        base = _decodedText;
    const QString mergePath = _tmpPath + QLatin1String(kMergeSuffix);
    {
        QSaveFile seed(mergePath);
        const QByteArray text = base.toUtf8();
        if (!seed.open(QIODevice::WriteOnly) || !seed.setPermissions(kPrivateFilePermissions)
            || seed.write(text) != text.size() || !seed.commit()) {
            qWarning() << "settings not written back: cannot write" << mergePath;
            return;
        }
    }
    {
        QSettings merged(mergePath, QSettings::IniFormat);
        merged.setIniCodec("UTF-8");
        for (auto it = _changed.constBegin(); it != _changed.constEnd(); ++it)
            merged.setValue(it.key(), it.value());
        merged.sync();
        if (merged.status() != QSettings::NoError) {
            qWarning() << "settings not written back: cannot merge into" << mergePath;
            QFile::remove(mergePath);
            return;
        }
    }
    FileCodeBase64 codec;
    if (!codec.file_encode(mergePath, _filePath, false))
        qWarning() << "settings not written back to" << _filePath;
    QFile::remove(mergePath);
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
    _instance->_changed.insert(key, value);
    // Into the working copy now, not on some later event of the creating
    // thread, and into the shared file at once: a crash or a power cut
    // later does not lose the change.
    _instance->_settings->sync();
    _instance->_write_back();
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
    QLockFile lock(lock_file_path());
    lock.setStaleLockTime(0);
    if (!lock.tryLock(kLockWaitMs))
        return false;
    QSaveFile file(encoded_file_path());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.setPermissions(kPrivateFilePermissions))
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
