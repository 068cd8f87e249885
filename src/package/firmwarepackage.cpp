/*
 * Reads a package's INI version file into fixed-width records and finds firmware files in its
 * unpacked tree. open() parses the records once into a const list held by a shared pointer, so
 * every copy reads the same list without locking. version() picks the first record whose hardware
 * version matches and chooses the field by role. File lookups go through kind_dir(), which builds
 * the role, hardware-version and kind directory and refuses unsafe names; image_path() and
 * dsp_image_paths() then scan that directory's name-sorted entries for a marker.
 */
#include "package/firmwarepackage.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <cstring>

#include "transport/fieldtext.h"

namespace {
const char kMasterDir[] = "/MASTER_HEADSET/";
const char kSlaveDir[] = "/SLAVE_HEADSET/";
const char kMcuDir[] = "/MCU/";
const char kAvdDir[] = "/AVD/";
const char kRtxDir[] = "/RTX/";
const char kDspMarker[] = ".dat";

const char kListKey[] = "upgrade/list";
const char kListSeparator[] = "%";
const char kPuMcuKey[] = "/PU_MCU_APP";
const char kPuAvdKey[] = "/PU_AVD_APP";
const char kBsMcuKey[] = "/BS_MCU_APP";
const char kBsAvdKey[] = "/BS_AVD_APP";

const char kUnknownRoleVersion[] = "V0.0.0.0";

// Where each single file of a unit's tree lives and the part of its name
// that tells it apart.
struct ImageLookup {
    const char *kindDir;
    const char *marker;
    bool emptyWhenMissing;
};
// Indexed by FirmwarePackage::Image, so the entries must keep the enum's order; the static_assert
// below checks only their count.
const ImageLookup kImageLookups[] = {
    {kMcuDir, ".bin", false},               // ImageMcu
    {kAvdDir, "pre_loader.bin", false},     // ImageAvdPreloader
    {kAvdDir, "flash_loader.bin", false},   // ImageAvdFlashloader
    {kAvdDir, "Conf.spihex", false},        // ImageAvdCola
    {kAvdDir, "att.spihex", true},          // ImageAvdAtt
    {kAvdDir, "DA.spihex", false},          // ImageAvdFirmware
    {kRtxDir, ".spihex", false},            // ImageRtx
    {kRtxDir, "pre_loader.bin", false},     // ImageRtxPreloader
    {kRtxDir, "flash_loader.bin", false},   // ImageRtxFlashloader
};
static_assert(sizeof(kImageLookups) / sizeof(kImageLookups[0]) == FirmwarePackage::ImageRtxFlashloader + 1,
              "one lookup per image");

// Copies at most 16 UTF-8 bytes and zero-fills the rest; a 20-byte value keeps only its first 16
// bytes, with no terminator.
void set_field(char (&field)[UPG_VER_FIELD_LEN], const QString &value)
{
    std::memset(field, 0, sizeof field);
    const QByteArray utf8 = value.toUtf8();
    std::memcpy(field, utf8.constData(), qMin<size_t>(size_t(utf8.size()), sizeof field));
}

QList<_dev_upg_info> read_records(const QString &path)
{
    QList<_dev_upg_info> list;
    QSettings settings(path, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    // The list names the hardware versions separated by "%", e.g. "H1%H2" gives two records.
    const QString joined = settings.value(QLatin1String(kListKey)).toString();
    if (joined.isEmpty())
        return list;
    // Empty parts are kept: "A%%B" names three hardware versions.
    const QStringList hdVers = joined.split(QLatin1String(kListSeparator));
    for (const QString &hd : hdVers) {
        _dev_upg_info info;
        // The rtx fields are never read from the file, so after this memset they stay all zero
        // bytes.
        std::memset(&info, 0, sizeof info);
        set_field(info.dev_hd_ver, hd);
        // The keys of one hardware version are its name plus a suffix, e.g. "H1/PU_MCU_APP"; a
        // missing key leaves the field zero-filled.
        set_field(info.pu_soft_app_ver, settings.value(hd + kPuMcuKey).toString());
        set_field(info.pu_soft_avd_ver, settings.value(hd + kPuAvdKey).toString());
        set_field(info.bs_soft_app_ver, settings.value(hd + kBsMcuKey).toString());
        set_field(info.bs_soft_avd_ver, settings.value(hd + kBsAvdKey).toString());
        list.append(info);
    }
    return list;
}

// A hardware version names one directory of the package; anything that could
// leave the package tree is refused.
bool is_plain_dir_name(const QString &name)
{
    return name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

void log_file_state(const QString &path)
{
    if (QFileInfo::exists(path))
        qDebug() << "file exist, path = " << path;
    else
        qDebug() << "file not exist, path = " << path;
}

// Package directories hold one file per marker; entries are taken in name
// order so that the choice does not depend on the file system.
QStringList entries_of(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}
} // namespace

const char FirmwarePackage::kVersionFileName[] = "/K3720_upg.ini";

FirmwarePackage FirmwarePackage::at(const QString &dir)
{
    FirmwarePackage p;
    p.m_dir = dir;
    return p;
}

FirmwarePackage FirmwarePackage::open(const QString &dir)
{
    FirmwarePackage p = at(dir);
    // The list is const and shared, so copies of the package never copy or change the records.
    p.m_records = std::make_shared<const QList<_dev_upg_info>>(read_records(p.version_file()));
    return p;
}

QString FirmwarePackage::version_file() const
{
    return m_dir.isEmpty() ? QString() : m_dir + kVersionFileName;
}

QList<_dev_upg_info> FirmwarePackage::records() const
{
    return m_records ? *m_records : QList<_dev_upg_info>();
}

QString FirmwarePackage::field_text(const char (&field)[UPG_VER_FIELD_LEN])
{
    return QString::fromUtf8(dev_field_text(field));
}

// Only the first record with a matching hardware version is used; later duplicates are never
// reached.
QString FirmwarePackage::version(const QString &hdVer, int role, Firmware which) const
{
    if (!m_records)
        return QString();
    for (const _dev_upg_info &info : *m_records) {
        if (field_text(info.dev_hd_ver) != hdVer)
            continue;
        // The slave role reads the pu_ fields and the master role the bs_ fields.
        if (role == RoleSlave) {
            switch (which) {
            case FirmwareMcu: return field_text(info.pu_soft_app_ver);
            case FirmwareAvd: return field_text(info.pu_soft_avd_ver);
            case FirmwareRtx: return field_text(info.pu_soft_rtx_ver);
            }
        } else if (role == RoleMaster) {
            switch (which) {
            case FirmwareMcu: return field_text(info.bs_soft_app_ver);
            case FirmwareAvd: return field_text(info.bs_soft_avd_ver);
            case FirmwareRtx: return field_text(info.bs_soft_rtx_ver);
            }
        }
        // Reached for a role that is neither master nor slave, and for a Firmware value that no
        // case above handles.
        return QLatin1String(kUnknownRoleVersion);
    }
    // No record names hdVer, or the version file listed no hardware versions.
    return QString();
}

// Directory of one firmware kind for a hardware version and role; empty for
// an unknown role or a hardware version that is not a plain name.
QString FirmwarePackage::kind_dir(const QString &hdVer, int role, const char *kindDir) const
{
    // No package: nothing to look up (the composed path would start at the
    // root of the file system).
    if (m_dir.isEmpty())
        return QString();
    // For example, m_dir "/a/pack" with role RoleSlave, hdVer "H1" and kMcuDir gives
    // "/a/pack/SLAVE_HEADSET/H1/MCU/".
    QString dir = m_dir;
    if (role == RoleSlave) {
        dir += kSlaveDir;
    } else if (role == RoleMaster) {
        dir += kMasterDir;
    } else {
        qDebug() << "Unknown Dev Type";
        return QString();
    }
    if (!is_plain_dir_name(hdVer)) {
        qDebug() << "Invalid hardware version:" << hdVer;
        return QString();
    }
    return dir + hdVer + kindDir;
}

QString FirmwarePackage::image_path(const QString &hdVer, int role, Image image) const
{
    // The table entry is taken directly by the enum value.
    const ImageLookup &lookup = kImageLookups[image];
    const QString dir = kind_dir(hdVer, role, lookup.kindDir);
    if (dir.isEmpty())
        return QString();
    QString result = dir;
    bool found = false;
    // The marker is a case-sensitive substring match, so in an MCU directory holding "app.bin" and
    // "dsp.dat", ".bin" picks "app.bin".
    for (const QString &entry : entries_of(dir)) {
        if (entry.contains(QLatin1String(lookup.marker), Qt::CaseSensitive)) {
            result += entry;
            found = true;
            break;
        }
    }
    // Otherwise a missing required file yields the bare directory path, which callers receive as
    // the path and which the log reports.
    if (!found && lookup.emptyWhenMissing)
        return QString();
    log_file_state(result);
    return result;
}

QStringList FirmwarePackage::dsp_image_paths(const QString &hdVer, int role) const
{
    QStringList files;
    const QString dir = kind_dir(hdVer, role, kMcuDir);
    if (dir.isEmpty())
        return files;
    // Every entry whose name contains ".dat" anywhere is included, in name order.
    for (const QString &entry : entries_of(dir)) {
        if (!entry.contains(QLatin1String(kDspMarker), Qt::CaseSensitive))
            continue;
        files.append(dir + entry);
        qDebug() << "dsp file:" << dir + entry;
    }
    return files;
}

QStringList FirmwarePackage::radio_image_paths(const QString &hdVer, int role, bool rtx) const
{
    // The order of this list is the order in which the stage sends the images.
    if (rtx)
        return {image_path(hdVer, role, ImageRtxPreloader), image_path(hdVer, role, ImageRtxFlashloader),
                image_path(hdVer, role, ImageRtx)};
    QStringList images{image_path(hdVer, role, ImageAvdPreloader), image_path(hdVer, role, ImageAvdFlashloader),
                       image_path(hdVer, role, ImageAvdFirmware), image_path(hdVer, role, ImageAvdCola)};
    // The att image is optional: the lookup is empty when the package has none.
    const QString att = image_path(hdVer, role, ImageAvdAtt);
    if (!att.isEmpty())
        images << att;
    return images;
}
