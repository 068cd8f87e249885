#include "upgrade/upgradedev.h"

#include <QFile>
#include <QFileInfo>

#include "package/upgvermanage.h"
#include "upgrade/upglog.h"

QString UpgradeDev::mcu_image_path() const
{
    return UpgVerManage::get_instance()->get_internal_upg_mcu_file(m_ver_info.HdVer, m_ver_info.BsPu);
}

QStringList UpgradeDev::dsp_image_paths() const
{
    return UpgVerManage::get_instance()->get_internal_upg_dsp_fw_file_list(m_ver_info.HdVer, m_ver_info.BsPu);
}

QStringList UpgradeDev::avd_stage_images()
{
    UpgVerManage *m = UpgVerManage::get_instance();
    const QString hd = m_ver_info.HdVer;
    const int role = m_ver_info.BsPu;
    QStringList images{m->get_internal_upg_avd_preloader_file(hd, role),
                       m->get_internal_upg_avd_flashloader_file(hd, role),
                       m->get_internal_upg_avd_firmware_file(hd, role), m->get_internal_upg_avd_cola_file(hd, role)};
    // The att image is optional: the lookup is empty when the package has none.
    const QString att = m->get_internal_upg_avd_att_file(hd, role);
    if (!att.isEmpty())
        images << att;
    return images;
}

// The radio stage's images: the AVD chip's, or the RTX module's for RTX units.
QStringList UpgradeDev::radio_stage_images(bool *available)
{
    if (available)
        *available = true;
    return m_rtx_dev ? rtx_stage_images() : avd_stage_images();
}

// A unit half-written because an image turned out to be missing may not
// start again, so every image is checked before the first byte goes out.
bool UpgradeDev::preflight()
{
    QStringList images;
    if (m_stage_flags & StageMcu) {
        const QString mcu = mcu_image_path();
        if (mcu.isEmpty()) {
            UPG_LOG << "empty mcu file name";
            return false;
        }
        images << mcu;
        const QStringList dsp = dsp_image_paths();
        if (dsp.isEmpty()) {
            UPG_LOG << "dsp file not exists";
            return false;
        }
        if (dsp.size() > kMaxDspImages) {
            UPG_LOG << "too many dsp files:" << dsp.size() << "at most" << kMaxDspImages;
            return false;
        }
        images << dsp;
    }
    if (m_stage_flags & StageRadio) {
        bool available = false;
        const QStringList radio = radio_stage_images(&available);
        if (!available) {
            UPG_LOG << (m_rtx_dev ? "rtx upgrade not available" : "avd upgrade not available");
            return false;
        }
        images << radio;
    }
    for (const QString &path : images) {
        const QFileInfo info(path);
        // A lookup that matched no file names the directory itself.
        if (!info.exists() || info.isDir()) {
            UPG_LOG << "upgrade file missing:" << path;
            return false;
        }
        if (!info.isFile() || info.size() == 0) {
            UPG_LOG << "upgrade file empty or not a file:" << path;
            return false;
        }
        QFile probe(path);
        if (!probe.open(QIODevice::ReadOnly)) {
            UPG_LOG << "upgrade file not readable:" << path;
            return false;
        }
    }
    if ((m_stage_flags & StageRadio) && !m_rtx_dev)
        return avd_images_sound();
    return true;
}

// The AVD images are walked once as programming will walk them: an image
// that would stop half-way, or that could never verify, is refused while
// the chip is still untouched.
bool UpgradeDev::avd_images_sound()
{
    const _CV_PROGRAM_TYPE_E types[] = {CV_PROGRAM_FIRMWARE, CV_PROGRAM_COLA, CV_PROGRAM_ATT};
    for (_CV_PROGRAM_TYPE_E type : types) {
        if (type == CV_PROGRAM_ATT && !isAvdAttFirmwareExists())
            continue;
        const QString path = avd_image_path(type);
        QString why;
        if (!avd::checkImage(path, type, m_com_name, &why)) {
            UPG_LOG << "avd image refused:" << path << why;
            return false;
        }
    }
    return true;
}
