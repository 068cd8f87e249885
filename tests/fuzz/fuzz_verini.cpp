// The package's version file K3720_upg.ini: whatever it lists, the lookups
// of versions and firmware files stay inside the package tree and every
// version field stays within its record.
#include "fuzz_common.h"
#include "package/upgvermanage.h"

#include <QFile>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::silence_logs();
    fuzz::app_dir();
    return 0;
}

namespace {
// An empty path means no file was found and passes.
void check_inside(const QString &path)
{
    if (path.isEmpty())
        return;
    const QString pack = QDir::cleanPath(fuzz::app_dir() + QStringLiteral("/Upgrade/Upgrade_pack"));
    // The cleaned path must be the package directory or lie under it. The trailing '/' keeps a
    // sibling such as "Upgrade_pack2" from passing a bare prefix test.
    FUZZ_CHECK(QDir::cleanPath(path).startsWith(pack + QLatin1Char('/')) || QDir::cleanPath(path) == pack);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString dir = fuzz::app_dir() + QStringLiteral("/Upgrade/Upgrade_pack");
    QDir().mkpath(dir);
    {
        // Each input replaces the whole version file before the manager reloads it.
        QFile f(dir + QStringLiteral("/K3720_upg.ini"));
        FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    }
    UpgVerManage *m = UpgVerManage::get_instance();
    // The file is read again on every run, because the manager is a singleton that lives across
    // inputs.
    m->Update_configuration_file(UpgVerManage::KindHeadset);
    QList<_dev_upg_info> list;
    m->get_internal_upg_version_list(list);
    int looked = 0;
    for (const _dev_upg_info &info : list) {
        // Only the first eight records are probed, which bounds the work per input.
        if (++looked > 8)
            break;
        const QString hd = FirmwarePackage::field_text(info.dev_hd_ver);
        FUZZ_CHECK(hd.size() <= UPG_VER_FIELD_LEN);
        // Roles 0 to 2 are each queried, and every returned file path is checked.
        for (int role = 0; role <= 2; ++role) {
            (void)m->get_mcu_ver(hd, role);
            (void)m->get_avd_ver(hd, role);
            check_inside(m->get_internal_upg_mcu_file(hd, role));
            check_inside(m->get_internal_upg_avd_firmware_file(hd, role));
            check_inside(m->get_internal_upg_rtx_file(hd, role));
            for (const QString &dsp : m->get_internal_upg_dsp_fw_file_list(hd, role))
                check_inside(dsp);
        }
    }
    return 0;
}
