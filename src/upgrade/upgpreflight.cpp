#include "upgrade/upgradedev.h"

#include "upgrade/avdstage.h"
#include "upgrade/upglog.h"

bool UpgradeDev::read_image(const QString &path, UpgImage *out)
{
    QString why;
    if (upg_read_image(path, out, &why))
        return true;
    UPG_LOG << why.toUtf8().constData() << path;
    return false;
}

bool UpgradeDev::load_dsp_images()
{
    m_images.dsp.clear();
    const QStringList dsp = m_package.dsp_image_paths(m_ver_info.HdVer, m_ver_info.BsPu);
    if (dsp.isEmpty()) {
        UPG_LOG << "dsp file not exists";
        return false;
    }
    if (dsp.size() > kMaxDspImages) {
        UPG_LOG << "too many dsp files:" << dsp.size() << "at most" << kMaxDspImages;
        return false;
    }
    for (const QString &path : dsp) {
        UpgImage image;
        if (!read_image(path, &image))
            return false;
        m_images.dsp << image;
    }
    return true;
}

// A unit half-written because an image turned out to be missing may not
// start again, so every image is read and checked before the first byte goes
// out; the stages then send these copies, whatever happens to the files.
bool UpgradeDev::preflight()
{
    m_images = UpgImageSet();
    if (m_stage_flags & StageMcu) {
        const QString mcu = m_package.image_path(m_ver_info.HdVer, m_ver_info.BsPu, FirmwarePackage::ImageMcu);
        if (mcu.isEmpty()) {
            UPG_LOG << "empty mcu file name";
            return false;
        }
        if (!read_image(mcu, &m_images.mcu) || !load_dsp_images())
            return false;
    }
    if (m_stage_flags & StageRadio) {
        const QStringList radio = m_package.radio_image_paths(m_ver_info.HdVer, m_ver_info.BsPu, m_rtx_dev != 0);
        // In the order the lists name them; the AVD att image is optional.
        UpgImage *const avd[] = {&m_images.avd_preloader, &m_images.avd_flashloader, &m_images.avd_firmware,
                                 &m_images.avd_cola, &m_images.avd_att};
        UpgImage *const rtx[] = {&m_images.rtx_preloader, &m_images.rtx_flashloader, &m_images.rtx_image};
        for (int i = 0; i < radio.size(); ++i) {
            UpgImage *target = m_rtx_dev ? (i < 3 ? rtx[i] : nullptr) : (i < 5 ? avd[i] : nullptr);
            if (!target || !read_image(radio[i], target))
                return false;
        }
    }
    m_images.loaded = true;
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
        if (type == CV_PROGRAM_ATT && !m_images.avd_att.present())
            continue;
        const UpgImage &image = AvdStage::avd_image(m_images, type);
        // Engines that share the image share the verdict of its walk.
        const int bit = 1 << type;
        if (image.present() && (image.data->sound.load() & bit))
            continue;
        QString why;
        if (!image.present() || !avd::checkImageBytes(image.bytes(), type, m_com_name, &why)) {
            UPG_LOG << "avd image refused:" << image.path << why;
            return false;
        }
        image.data->sound.fetch_or(bit);
    }
    return true;
}
