#pragma once
#include <QList>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

// One record of the package's version file, per hardware version. Fields
// are NUL-padded text; a value of exactly 16 bytes has no terminator.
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

// Knows the unpacked package tree under <appdir>/Upgrade: the version file,
// the package versions per hardware version and role, and the firmware files.
// Lookups run on the GUI thread and on upgrade threads while an update client
// may reload the version file; every access to the held state is locked and
// lookups return copies.
class UpgVerManage : public QObject
{
    Q_OBJECT
public:
    enum PackageKind { KindHeadset = 0, Kind24G = 1, KindRtx = 2 };
    enum Role { RoleMaster = 0, RoleSlave = 1 };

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
    // the download directory (upgradeDir in place of <appdir>/Upgrade), and
    // loading one such file as Update_configuration_file() loads its kind's:
    // a package looked at without being installed (a dry run).
    static QString version_file_in(const QString &upgradeDir, int kind);
    void load_version_file(const QString &path);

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

    // Text of a record field (bounded: a full field has no terminator).
    static QString field_text(const char (&field)[UPG_VER_FIELD_LEN]);

private:
    explicit UpgVerManage(QObject *parent = nullptr);
    ~UpgVerManage() override;

    enum VerKind { VerMcu, VerAvd, VerRtx };
    QString _version_of(const QString &hdVer, int role, VerKind which);
    void _load(const QString &path);
    static QList<_dev_upg_info> _read_list(QSettings &settings);
    static void _log_list(const QList<_dev_upg_info> &list);
    static QString _config_path_for_kind(int kind);
    static QString _log_config_path(const QString &path);
    static QString _kind_dir(const QString &hdVer, int role, const char *kindDir);
    static QString _find_file(const QString &hdVer, int role, const char *kindDir,
                              const char *marker, bool emptyWhenMissing);
    static void _log_file_state(const QString &path);

    static UpgVerManage *s_instance;
    static std::mutex s_instanceMutex;

    // std::mutex rather than QMutex: the thread checker sees its ordering.
    mutable std::mutex m_lock; // guards the three fields below
    QString m_path;
    std::unique_ptr<QSettings> m_settings;
    QList<_dev_upg_info> m_list;
};
