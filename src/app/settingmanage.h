#pragma once
#include <mutex>
#include <QString>
#include <QVariant>

#include <atomic>

class QSettings;

// Process-wide settings store. The INI text lives on disk only Base64-encoded
// in <appdir>/settings/azM3NDAuaW5p; the store decodes it into the plain
// working copy <appdir>/settings/tmp at creation, serves reads and writes
// through QSettings, and encodes the working copy back when it is destroyed.
// Without a (valid, non-empty) encoded file every read is invalid and every
// write is dropped.
//
// The accessors only touch class-wide state under the class mutex, so a
// pointer from get_instance() stays usable even if another thread destroys
// the store meanwhile (the call then reads invalid / does nothing).
class SettingManage
{
public:
    static SettingManage *get_instance();
    static void destroy_instance();

    QVariant settings_get(const QString &key);
    void settings_set(const QString &key, const QVariant &value);
    static bool isInited();
    void set_settings_file_permission(int permissions);

    static QString encoded_file_path();
    static QString working_copy_path();

    // Writes iniText (UTF-8), Base64-encoded, to encoded_file_path(),
    // creating the settings directory. For tools, tests and demos; call it
    // while no store exists, since destroying a store rewrites that file.
    static bool write_encoded_settings(const QString &iniText);
    // The decoded INI text of the encoded file; empty when missing or invalid.
    static QString read_encoded_settings();

private:
    SettingManage();
    ~SettingManage();

    QSettings *_settings = nullptr;
    QString _tmpPath;
    QString _filePath;

    static std::atomic<bool> _IniFlag;
    static SettingManage *_instance;
    // std::mutex, not QMutex: ThreadSanitizer cannot see the futex-based QMutex.
    static std::mutex _mutex;
};
