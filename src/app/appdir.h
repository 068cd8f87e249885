#pragma once
#include <QFileDevice>
#include <QString>

// What the program creates in its data directory is its user's alone: the
// log holds serial numbers and the request signing key, the settings the
// server addresses.
constexpr QFileDevice::Permissions kPrivateFilePermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;
constexpr QFileDevice::Permissions kPrivateDirPermissions =
    kPrivateFilePermissions | QFileDevice::ExeOwner | QFileDevice::ExeUser;

// The directory the program composes its file paths from (settings/, Font/,
// Upgrade/, tool/), chosen in this order:
// - BREVANT_APP_DIR when set and not empty (tests and the demo run the
//   program against a tree of their own);
// - on Windows and macOS, the program's own directory
//   (QDir(QCoreApplication::applicationDirPath()).absolutePath());
// - on Linux, the per-user data location when the program runs installed
//   (its package data directory lies beside it, see appdir_is_installed) or
//   its own directory is not writable; the program's own directory otherwise
//   (a build tree, an unpacked archive).
// The per-user location is ~/.local/share/BrevantSE_Headset_Upgrade (or under
// $XDG_DATA_HOME): QStandardPaths::AppDataLocation of the program, named here
// so that the command-line tool shares it. On its first use in a process it
// is created and the installed defaults (the package's settings file) are
// copied into it; a file the user already has is never overwritten.
QString app_dir_path();

// Where "debuglog.txt" is written: the relative name (the working directory)
// unless the per-user location is in use, then that location. Called before
// the application object exists it is the relative name.
QString log_file_path();

// Creates dir and its parents; a directory this makes is private from its
// first moment (0700 where the platform has modes), and dir itself is made
// private even when it existed (a failure there is logged). False when the
// directory cannot be had.
bool app_make_private_dir(const QString &dir);

// ---- The parts of the choice, apart from the process, for tests.

enum EM_APPDIR_SOURCE_t {
    AppDirOverride = 0, // BREVANT_APP_DIR
    AppDirProgram = 1,  // beside the program
    AppDirUserData = 2, // the per-user data location
};

struct st_appdir_facts
{
    QString override_dir;      // BREVANT_APP_DIR, empty when unset
    QString program_dir;       // the program's own directory
    bool program_dir_writable; // the current user may create files there
    bool installed;            // the package's data directory lies beside the program
    bool per_user_platform;    // Linux: installed programs keep their files per user
    QString user_data_dir;     // the per-user data location; empty when unknown
};

EM_APPDIR_SOURCE_t appdir_choose(const st_appdir_facts &facts);
// The directory that belongs to the choice.
QString appdir_path_for(const st_appdir_facts &facts, EM_APPDIR_SOURCE_t source);

// The package's read-only data beside an installed program:
// <program_dir>/../share/brevantse-headset-upgrade; it holds the installed
// default settings (settings/azM3NDAuaW5p).
QString appdir_installed_data_dir(const QString &program_dir);
bool appdir_is_installed(const QString &program_dir);
// ~/.local/share/BrevantSE_Headset_Upgrade, or empty without a home.
QString appdir_user_data_dir();

// Creates user_dir (0700; an existing one is made 0700 too) and copies every
// file under defaults_dir that user_dir lacks, keeping the relative paths; an
// existing file is never replaced, so the user's edited settings survive
// every start. Copies are readable and writable by their owner alone. Returns false when the directory or a copy could not be made
// (each failure is logged).
bool appdir_seed_user_data(const QString &user_dir, const QString &defaults_dir);
