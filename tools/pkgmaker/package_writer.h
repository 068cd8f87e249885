#pragma once
// Writes upgrade packages that the simulators accept: the version file and
// synthetic images (deterministic bytes) in the layout the program reads.
#include <QString>

namespace pkgmaker {

// Package versions of one hardware version.
struct Versions
{
    QString bsMcu, bsAvd, puMcu, puAvd;
};

// Image sizes in bytes. Small ones keep tests quick; realistic ones make
// progress visible in a demo.
struct Sizes
{
    int mcu = 6000;
    int dsp = 3000;
    int avdFirmware = 0x1000;
    int avdConf = 3000;

    static Sizes realistic();
};

// <root>/Upgrade_pack: the version file for hd and, for both roles, the MCU
// image, one DSP image and the AVD images (pre-loader, flash loader, DA and
// Conf as SPIHEX).
bool write_headset_package(const QString &root, const QString &hd, const Versions &v,
                           const Sizes &sizes = Sizes());
// <root>/Upgrade_pack_2.4G: the version file and the device image.
bool write_hid_package(const QString &root, const QString &hd, const QString &mcuVer, int imageBytes = 0x8000 + 3000);

// Intel HEX of one block at address: 16-byte data records, an extended
// linear address record per 64 KiB, the end record.
QByteArray hex_image(quint32 address, const QByteArray &data);
// Deterministic bytes.
QByteArray pattern(int size, int seed);

} // namespace pkgmaker
