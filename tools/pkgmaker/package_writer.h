#pragma once
// Writes upgrade packages that the simulators accept: the version file and
// synthetic images (deterministic bytes) in the layout the program reads.
#include <QString>
#include <QStringList>

namespace pkgmaker {

// Package versions of one hardware version.
struct Versions
{
    QString bsMcu, bsAvd, puMcu, puAvd;
};

// Image sizes in bytes (of the data; SPIHEX files are about 2.8 times as
// large). Small ones keep tests quick; realistic ones make progress visible
// in a demo. An att size of 0 leaves the optional att image out.
struct Sizes
{
    int mcu = 6000;
    int dsp = 3000;
    int avdFirmware = 0x1000;
    int avdConf = 3000;
    int avdAtt = 0;
    int avdPreloader = 700;
    int avdFlashLoader = 1500;
    int rtxImage = 0x1100;
    int rtxPreloader = 700;
    int rtxFlashLoader = 1500;

    static Sizes realistic();
};

// <root>/Upgrade_pack: the version file for hd and, for both roles, the MCU
// image, one DSP image, the AVD images (pre-loader, flash loader, DA and Conf
// as SPIHEX, att when its size is not 0) and the RTX images (pre-loader,
// flash loader, SPIHEX).
bool write_headset_package(const QString &root, const QString &hd, const Versions &v,
                           const Sizes &sizes = Sizes());
// The same for several hardware versions with the same versions, listed in
// one version file.
bool write_headset_package(const QString &root, const QStringList &hds, const Versions &v,
                           const Sizes &sizes = Sizes());
// <root>/Upgrade_pack_2.4G: the version file and the device image.
bool write_hid_package(const QString &root, const QString &hd, const QString &mcuVer, int imageBytes = 0x8000 + 3000);

// The archive the update server hands out for a package directory: a ZIP of
// root's content (Upgrade_pack/..., Upgrade_pack_2.4G/...), made with the
// system's zip as the local update server makes it. Replaces archive.
bool zip_package(const QString &root, const QString &archive, QString *error = nullptr);

// Intel HEX of one block at address: 16-byte data records, an extended
// linear address record per 64 KiB, the end record.
QByteArray hex_image(quint32 address, const QByteArray &data);
// Deterministic bytes.
QByteArray pattern(int size, int seed);

// Where the images sit in flash and what they are called in a package.
constexpr quint32 kAvdFirmwareAddr = 0x00000000;
constexpr quint32 kAvdConfAddr = 0x001F0000;
constexpr quint32 kAvdAttAddr = 0x00206000;
constexpr quint32 kRtxImageAddr = 0x08000000;
constexpr char kRtxImageName[] = "rtx_fw.spihex";

// Seeds of the images of a role directory ("MASTER_HEADSET" 10, "SLAVE_HEADSET"
// 20) plus these offsets, so a test can rebuild the bytes it expects.
enum ImageSeed {
    SeedMcu = 0,
    SeedDsp = 1,
    SeedAvdPreloader = 2,
    SeedAvdFlashLoader = 3,
    SeedAvdFirmware = 4,
    SeedAvdConf = 5,
    SeedAvdAtt = 6,
    SeedRtxPreloader = 7,
    SeedRtxFlashLoader = 8,
    SeedRtxImage = 9,
};
constexpr int kMasterSeed = 10;
constexpr int kSlaveSeed = 20;
constexpr int kHidSeed = 30;

} // namespace pkgmaker
