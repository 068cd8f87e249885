#pragma once
#include <mutex>
#include <QMap>
#include <QString>
#include <QVariant>

#include <atomic>

class QSettings;

// Process-wide settings store. The INI text lives on disk only Base64-encoded
// in <appdir>/settings/azM3NDAuaW5p; the store decodes it into a plain
// working copy of this process's own (working_copy_path()) at creation and
// serves reads and writes through QSettings on it. The program and the
// command-line tool share the encoded file, so the store never writes its
// whole copy back: when it is destroyed it takes the settings lock, merges
// only the keys this process set into the encoded file as it is then, and
// replaces that file atomically. A process that set nothing writes nothing.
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
    // The plain copy of this process (the store's and the editor's): named
    // after the process, so that no other process reads, rewrites or
    // removes it.
    static QString working_copy_path();
    // The lock every write of the encoded file takes (QLockFile; the
    // editor's save takes it through FileCodeBase64::file_encode).
    static QString lock_file_path();
    // Longest wait for the lock; a holder that is gone is noticed at once.
    static constexpr int kLockWaitMs = 10000;

    // Writes iniText (UTF-8), Base64-encoded, to encoded_file_path(),
    // creating the settings directory. For tools, tests and demos; call it
    // while no store exists, since destroying a store rewrites that file.
    static bool write_encoded_settings(const QString &iniText);
    // The decoded INI text of the encoded file; empty when missing or invalid.
    static QString read_encoded_settings();

private:
    SettingManage();
    ~SettingManage();

    // Merges _changed into the encoded file under the lock.
    void _write_back();

    QSettings *_settings = nullptr;
    QString _tmpPath;
    QString _filePath;
    QString _decodedText;           // what this process read, the base if the file is gone later
    QMap<QString, QVariant> _changed; // keys set by this process, last value

    static std::atomic<bool> _IniFlag;
    static SettingManage *_instance;
    // std::mutex, not QMutex: ThreadSanitizer cannot see the futex-based QMutex.
    static std::mutex _mutex;
};
