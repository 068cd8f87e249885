/*
 * Generates deterministic pseudo-random image bytes, wraps some of them in Intel HEX text, and
 * lays them out with INI version files under a package root; zip_package then archives that root
 * with the system's zip. write_headset_package runs write_role for each hardware version and both
 * role directories before writing the version file, while write_hid_package writes the 2.4 GHz
 * package on its own.
 */
#include "package_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace pkgmaker {
namespace {
constexpr int kHexRecordBytes = 16;
constexpr quint8 kHexData = 0x00;
constexpr quint8 kHexEnd = 0x01;
constexpr quint8 kHexExtLinear = 0x04;
constexpr int kZipTimeoutMs = 120000;

const char kVersionFile[] = "/K3720_upg.ini";

// Creates missing parent folders and truncates an existing file; true only when every byte was
// written.
bool write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// Builds one Intel HEX line: length byte, big-endian address, record type, data, then a checksum
// that makes all bytes sum to 0 mod 256. The end record gives 00 00 00 01, sum 1, checksum 0x100 -
// 1 = FF, so ":00000001FF".
QByteArray hex_record(quint8 type, quint16 address, const QByteArray &bytes)
{
    QByteArray raw;
    raw.append(char(bytes.size()));
    raw.append(char(address >> 8));
    raw.append(char(address));
    raw.append(char(type));
    raw.append(bytes);
    quint8 sum = 0;
    for (char c : raw)
        sum = quint8(sum + quint8(c));
    raw.append(char(quint8(0x100 - sum)));
    return ":" + raw.toHex().toUpper() + "\n";
}

// Writes one role's images under <pack>/<roleDir>/<hd> and stops at the first file that fails;
// each seed is the role seed plus its ImageSeed offset, e.g. master MCU 10, slave DSP 21.
bool write_role(const QString &pack, const QString &roleDir, const QString &hd, int seed, const Sizes &s)
{
    const QString base = pack + "/" + roleDir + "/" + hd;
    const bool ok = write_file(base + "/MCU/app.bin", pattern(s.mcu, seed + SeedMcu))
        && write_file(base + "/MCU/dsp_0x00200000.dat", pattern(s.dsp, seed + SeedDsp))
        && write_file(base + "/AVD/pre_loader.bin", pattern(s.avdPreloader, seed + SeedAvdPreloader))
        && write_file(base + "/AVD/flash_loader.bin", pattern(s.avdFlashLoader, seed + SeedAvdFlashLoader))
        && write_file(base + "/AVD/DA.spihex",
                      hex_image(kAvdFirmwareAddr, pattern(s.avdFirmware, seed + SeedAvdFirmware)))
        && write_file(base + "/AVD/Conf.spihex", hex_image(kAvdConfAddr, pattern(s.avdConf, seed + SeedAvdConf)))
        && write_file(base + "/RTX/pre_loader.bin", pattern(s.rtxPreloader, seed + SeedRtxPreloader))
        && write_file(base + "/RTX/flash_loader.bin", pattern(s.rtxFlashLoader, seed + SeedRtxFlashLoader))
        && write_file(base + "/RTX/" + kRtxImageName,
                      hex_image(kRtxImageAddr, pattern(s.rtxImage, seed + SeedRtxImage)));
    if (!ok)
        return false;
    // att is optional in a package: a smaller one is the common case.
    const QString att = base + "/AVD/att.spihex";
    // With no att size, an att file left by an earlier run into the same folder is removed so the
    // package matches the sizes; a missing file counts as success.
    if (s.avdAtt <= 0)
        return !QFileInfo::exists(att) || QFile::remove(att);
    return write_file(att, hex_image(kAvdAttAddr, pattern(s.avdAtt, seed + SeedAvdAtt)));
}
} // namespace

// Sizes of the order of the real images; the loaders stay below the 64 KiB
// that their 16-bit size fields can announce.
Sizes Sizes::realistic()
{
    Sizes s;
    s.mcu = 160 * 1024;
    s.dsp = 64 * 1024;
    s.avdFirmware = 192 * 1024;
    s.avdConf = 16 * 1024;
    s.avdAtt = 8 * 1024;
    // Sent whole at 19200 baud and answered within 2 s: at most 3.75 KiB.
    s.avdPreloader = 3 * 1024;
    s.avdFlashLoader = 12 * 1024;
    s.rtxImage = 128 * 1024;
    s.rtxPreloader = 2 * 1024;
    s.rtxFlashLoader = 10 * 1024;
    return s;
}

// A linear congruential generator whose start state comes from the seed; each byte is the top byte
// of the next state, so equal seeds give equal bytes and a shorter pattern is a prefix of a longer
// one. Negative sizes give an empty array.
QByteArray pattern(int size, int seed)
{
    QByteArray b(qMax(size, 0), 0);
    quint32 x = 0x9E3779B9u * quint32(seed + 1);
    for (int i = 0; i < b.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = char(x >> 24);
    }
    return b;
}

QByteArray hex_image(quint32 address, const QByteArray &data)
{
    QByteArray out;
    // No address's upper half can equal 0xFFFFFFFF, so the first data record always follows an
    // extended linear address record.
    quint32 upper = 0xFFFFFFFFu;
    for (int off = 0; off < data.size(); off += kHexRecordBytes) {
        const quint32 a = address + quint32(off);
        // A new extended address is emitted whenever the upper 16 bits change: 192 KiB from
        // address 0 emits 0000, 0001 and 0002, while 16 KiB at 0x001F0000 emits only 001F.
        if ((a >> 16) != upper) {
            upper = a >> 16;
            QByteArray ext;
            ext.append(char(upper >> 8));
            ext.append(char(upper));
            out += hex_record(kHexExtLinear, 0, ext);
        }
        out += hex_record(kHexData, quint16(a), data.mid(off, kHexRecordBytes));
    }
    return out + hex_record(kHexEnd, 0, QByteArray());
}

bool write_headset_package(const QString &root, const QStringList &hds, const Versions &v, const Sizes &sizes)
{
    if (hds.isEmpty())
        return false;
    const QString pack = root + "/Upgrade_pack";
    // Hardware versions are joined with '%', e.g. list=H001%H002, and one section per version
    // follows.
    QString ini = QString("[upgrade]\nlist=%1\n").arg(hds.join('%'));
    for (const QString &hd : hds) {
        ini += QString("[%1]\nBS_MCU_APP=%2\nBS_AVD_APP=%3\nPU_MCU_APP=%4\nPU_AVD_APP=%5\n")
                   .arg(hd, v.bsMcu, v.bsAvd, v.puMcu, v.puAvd);
        if (!write_role(pack, "MASTER_HEADSET", hd, kMasterSeed, sizes)
            || !write_role(pack, "SLAVE_HEADSET", hd, kSlaveSeed, sizes))
            return false;
    }
    return write_file(pack + kVersionFile, ini.toUtf8());
}

bool write_headset_package(const QString &root, const QString &hd, const Versions &v, const Sizes &sizes)
{
    return write_headset_package(root, QStringList{hd}, v, sizes);
}

bool write_hid_package(const QString &root, const QString &hd, const QString &mcuVer, int imageBytes)
{
    const QString pack = root + "/Upgrade_pack_2.4G";
    // %1 fills both the list and the section name, and both MCU keys carry the same version.
    const QString ini = QString("[upgrade]\nlist=%1\n[%1]\nBS_MCU_APP=%2\nPU_MCU_APP=%2\n").arg(hd, mcuVer);
    return write_file(pack + kVersionFile, ini.toUtf8())
        && write_file(pack + "/_img_controller_.bin", pattern(imageBytes, kHidSeed));
}

bool zip_package(const QString &root, const QString &archive, QString *error)
{
    const QString target = QFileInfo(archive).absoluteFilePath();
    QDir().mkpath(QFileInfo(target).absolutePath());
    // zip adds to an existing archive instead of replacing it, so the old one goes first; the
    // target is absolute because zip runs inside root.
    QFile::remove(target);
    QProcess zip;
    zip.setWorkingDirectory(root);
    zip.setProcessChannelMode(QProcess::MergedChannels);
    zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), target, QStringLiteral(".")});
    // Fails on a start error, a run past 120 s, a crash or a non-zero exit code; after a timeout
    // the process is killed and waited for before returning.
    const bool ok = zip.waitForFinished(kZipTimeoutMs) && zip.exitStatus() == QProcess::NormalExit
        && zip.exitCode() == 0;
    if (!ok) {
        if (zip.state() != QProcess::NotRunning) {
            zip.kill();
            zip.waitForFinished();
        }
        if (error)
            *error = QStringLiteral("zip failed: ") + zip.errorString() + QLatin1Char(' ')
                + QString::fromLocal8Bit(zip.readAll()).trimmed();
    }
    return ok;
}

} // namespace pkgmaker
