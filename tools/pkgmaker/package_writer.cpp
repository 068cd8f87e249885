#include "package_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace pkgmaker {
namespace {
constexpr int kHexRecordBytes = 16;
constexpr quint8 kHexData = 0x00;
constexpr quint8 kHexEnd = 0x01;
constexpr quint8 kHexExtLinear = 0x04;
// Where the AVD images sit in the chip's flash.
constexpr quint32 kAvdFirmwareAddr = 0x00000000;
constexpr quint32 kAvdConfAddr = 0x001F0000;

const char kVersionFile[] = "/K3720_upg.ini";

bool write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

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

bool write_role(const QString &pack, const QString &roleDir, const QString &hd, int seed, const Sizes &s)
{
    const QString base = pack + "/" + roleDir + "/" + hd;
    return write_file(base + "/MCU/app.bin", pattern(s.mcu, seed))
        && write_file(base + "/MCU/dsp_0x00200000.dat", pattern(s.dsp, seed + 1))
        && write_file(base + "/AVD/pre_loader.bin", pattern(700, seed + 2))
        && write_file(base + "/AVD/flash_loader.bin", pattern(1500, seed + 3))
        && write_file(base + "/AVD/DA.spihex", hex_image(kAvdFirmwareAddr, pattern(s.avdFirmware, seed + 4)))
        && write_file(base + "/AVD/Conf.spihex", hex_image(kAvdConfAddr, pattern(s.avdConf, seed + 5)));
}
} // namespace

Sizes Sizes::realistic()
{
    Sizes s;
    s.mcu = 180 * 1024;
    s.dsp = 96 * 1024;
    s.avdFirmware = 64 * 1024;
    s.avdConf = 16 * 1024;
    return s;
}

QByteArray pattern(int size, int seed)
{
    QByteArray b(size, 0);
    quint32 x = 0x9E3779B9u * quint32(seed + 1);
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = char(x >> 24);
    }
    return b;
}

QByteArray hex_image(quint32 address, const QByteArray &data)
{
    QByteArray out;
    quint32 upper = 0xFFFFFFFFu;
    for (int off = 0; off < data.size(); off += kHexRecordBytes) {
        const quint32 a = address + quint32(off);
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

bool write_headset_package(const QString &root, const QString &hd, const Versions &v, const Sizes &sizes)
{
    const QString pack = root + "/Upgrade_pack";
    const QString ini = QString("[upgrade]\nlist=%1\n[%1]\nBS_MCU_APP=%2\nBS_AVD_APP=%3\n"
                                "PU_MCU_APP=%4\nPU_AVD_APP=%5\n")
                            .arg(hd, v.bsMcu, v.bsAvd, v.puMcu, v.puAvd);
    return write_file(pack + kVersionFile, ini.toUtf8()) && write_role(pack, "MASTER_HEADSET", hd, 10, sizes)
        && write_role(pack, "SLAVE_HEADSET", hd, 20, sizes);
}

bool write_hid_package(const QString &root, const QString &hd, const QString &mcuVer, int imageBytes)
{
    const QString pack = root + "/Upgrade_pack_2.4G";
    const QString ini = QString("[upgrade]\nlist=%1\n[%1]\nBS_MCU_APP=%2\nPU_MCU_APP=%2\n").arg(hd, mcuVer);
    return write_file(pack + kVersionFile, ini.toUtf8())
        && write_file(pack + "/_img_controller_.bin", pattern(imageBytes, 30));
}

} // namespace pkgmaker
