#pragma once
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

// One record of a package's version file, per hardware version. Fields are
// NUL-padded text; a value of exactly 16 bytes has no terminator.
enum { UPG_VER_FIELD_LEN = 16 };
struct _dev_upg_info
{
    char dev_hd_ver[UPG_VER_FIELD_LEN];
    char pu_soft_app_ver[UPG_VER_FIELD_LEN];
    char pu_soft_avd_ver[UPG_VER_FIELD_LEN];
    char pu_soft_rtx_ver[UPG_VER_FIELD_LEN];
    char bs_soft_app_ver[UPG_VER_FIELD_LEN];
    char bs_soft_avd_ver[UPG_VER_FIELD_LEN];
    char bs_soft_rtx_ver[UPG_VER_FIELD_LEN];
};

// One unpacked package, as a value: the directory it was opened from, the
// versions its version file names per hardware version and role, and the
// firmware files of each unit kind. Copies share the records read once at
// open(), are never changed afterwards and may be used on any thread, so
// several units can be decided against one package at once, and an engine
// can be handed the package it is to send.
class FirmwarePackage
{
public:
    enum Role { RoleMaster = 0, RoleSlave = 1 };
    enum Firmware { FirmwareMcu, FirmwareAvd, FirmwareRtx };
    // The single firmware files of a unit's tree (DSP images are a list).
    enum Image {
        ImageMcu,
        ImageAvdPreloader,
        ImageAvdFlashloader,
        ImageAvdCola,
        ImageAvdAtt,           // optional: empty path when the package has none
        ImageAvdFirmware,
        ImageRtx,
        ImageRtxPreloader,
        ImageRtxFlashloader,
    };

    // No package: no versions, no files.
    FirmwarePackage() = default;
    // The package unpacked in dir (as composed, e.g. "<appdir>/Upgrade/Upgrade_pack/");
    // reads its version file once. A missing version file gives a package
    // without versions whose file lookups still work.
    static FirmwarePackage open(const QString &dir);
    // The package in dir, for its file lookups only (the version file is not read).
    static FirmwarePackage at(const QString &dir);

    const QString &dir() const { return m_dir; }
    QString version_file() const;
    // The version file was read and names at least one hardware version.
    bool has_versions() const { return m_records && !m_records->isEmpty(); }
    QList<_dev_upg_info> records() const;

    // The package's version of a firmware for hardware version hdVer and a
    // role: empty when the package does not name hdVer, "V0.0.0.0" for a
    // role that is neither master nor slave.
    QString version(const QString &hdVer, int role, Firmware which) const;
    QString mcu_version(const QString &hdVer, int role) const { return version(hdVer, role, FirmwareMcu); }
    QString avd_version(const QString &hdVer, int role) const { return version(hdVer, role, FirmwareAvd); }
    QString rtx_version(const QString &hdVer, int role) const { return version(hdVer, role, FirmwareRtx); }

    // Path of one file for a hardware version and role: the first entry of
    // its directory (by name) that carries the file's marker, or the
    // directory itself when none does (the att image: empty). Empty for an
    // unknown role or a hardware version that is no plain directory name.
    // Each lookup logs whether the file exists.
    QString image_path(const QString &hdVer, int role, Image image) const;
    // Every DSP image of the unit's tree, by name.
    QStringList dsp_image_paths(const QString &hdVer, int role) const;
    // The radio stage's images in the order the stage sends them: the RTX
    // module's (preloader, flash loader, image) when rtx is set, else the
    // AVD chip's (preloader, flash loader, firmware, Conf and, when the
    // package has one, att).
    QStringList radio_image_paths(const QString &hdVer, int role, bool rtx) const;

    // Text of a record field: UTF-8 (dev_field_text() reads it).
    static QString field_text(const char (&field)[UPG_VER_FIELD_LEN]);
    // The version file's name inside a package directory.
    static const char kVersionFileName[];

private:
    QString kind_dir(const QString &hdVer, int role, const char *kindDir) const;

    QString m_dir;
    std::shared_ptr<const QList<_dev_upg_info>> m_records;
};
