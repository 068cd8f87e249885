#pragma once
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <mutex>

#include "package/firmwarepackage.h"

// The process-wide view of the package unpacked under <appdir>/Upgrade: the
// selected version file, held as a FirmwarePackage value, and the firmware
// files of the headset package. Every lookup is one of that value's.
// Lookups run on the GUI thread and on upgrade threads while an update client
// may reload the version file; the held value is swapped under a lock and
// lookups work on a copy.
class UpgVerManage : public QObject
{
    Q_OBJECT
public:
    enum PackageKind { KindHeadset = 0, Kind24G = 1, KindRtx = 2 };

    static UpgVerManage *get_instance();
    // Frees the store. Only for process end: other threads may hold the
    // pointer; to pick up a new package call reload() instead.
    static void destroy_instance();

    QString get_internal_upg_config_path();
    QString get_internal_upg_config_path_24G();
    QString get_internal_upg_config_path_Rtx();

    // Selects the version file of a package kind and loads it, replacing the
    // records held so far.
    void Update_configuration_file(int kind);
    // Reads the currently selected version file again (after a new package
    // has been unpacked).
    void reload();
    // The version file of a package kind in an unpacked tree that stands for
    // the download directory (upgradeDir in place of <appdir>/Upgrade).
    static QString version_file_in(const QString &upgradeDir, int kind);

    // The package whose version file is selected now (a copy; any thread).
    FirmwarePackage package() const;
    // The unpacked package of a kind in a directory that stands for the
    // download directory (<appdir>/Upgrade by default), for file lookups;
    // open() it to read its versions too.
    static QString package_dir_in(const QString &upgradeDir, int kind);
    // <appdir>/Upgrade, as package_dir_in() takes it.
    static QString download_dir();
    static FirmwarePackage installed_package(int kind);

    bool get_internal_upg_version_list(QList<_dev_upg_info> &list);

    QString get_mcu_ver(QString hdVer, int role);
    QString get_avd_ver(QString hdVer, int role);
    QString get_rtx_ver(QString hdVer, int role);

    QString get_internal_upg_mcu_file(QString hdVer, int role);
    QString get_internal_upg_avd_preloader_file(QString hdVer, int role);
    QString get_internal_upg_avd_flashloader_file(QString hdVer, int role);
    QString get_internal_upg_avd_cola_file(QString hdVer, int role);
    QString get_internal_upg_avd_att_file(QString hdVer, int role);
    QString get_internal_upg_avd_firmware_file(QString hdVer, int role);
    QString get_internal_upg_rtx_file(QString hdVer, int role);
    QString get_internal_upg_rtx_preloader_file(QString hdVer, int role);
    QString get_internal_upg_rtx_flashloader_file(QString hdVer, int role);
    QStringList get_internal_upg_dsp_fw_file_list(QString hdVer, int role);

    QString get_ziped_upg_pack_name();
    QString get_ziped_upg_pack_24G_name();
    QString get_ziped_upg_pack_Rtx_name();
    QString get_upg_file_path();

private:
    explicit UpgVerManage(QObject *parent = nullptr);
    ~UpgVerManage() override;

    void _load(const QString &path);
    static void _log_list(const QList<_dev_upg_info> &list);
    static QString _config_path_for_kind(int kind);
    static QString _log_config_path(const QString &path);
    QString _file(const QString &hdVer, int role, FirmwarePackage::Image image);

    static UpgVerManage *s_instance;
    static std::mutex s_instanceMutex;

    // std::mutex rather than QMutex: the thread checker sees its ordering.
    mutable std::mutex m_lock; // guards the two fields below
    QString m_path;
    FirmwarePackage m_package;
};
