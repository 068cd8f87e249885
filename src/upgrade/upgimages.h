#pragma once
#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <memory>

// The image files of one upgrade run, each read once, whole, by the run's
// pre-flight check. The stages send from these copies only, so whatever
// happens to the files afterwards (a package swapped in or the download
// directory emptied by another run) changes no byte on the wire.
//
// Engines of one process that read the same file with the same content share
// one read-only copy, and with it the verdict of the AVD image walk.

// One read image; shared, never written after it was read.
struct UpgImageData
{
    QByteArray bytes;
    // Bit (1 << program type) set once the AVD walk accepted the image as
    // that type; any thread.
    mutable std::atomic<int> sound{0};
};

struct UpgImage
{
    QString path;    // where it was read from: names it in logs; DSP load address
    std::shared_ptr<const UpgImageData> data;

    bool present() const { return data != nullptr; }
    const QByteArray &bytes() const;
    qint64 size() const { return data ? data->bytes.size() : 0; }
};

// Reads path whole. False, with the log text in *why, when it names no
// file ("upgrade file missing:"), an empty file or not a regular file
// ("upgrade file empty or not a file:"), or the file cannot be read
// ("upgrade file not readable:").
bool upg_read_image(const QString &path, UpgImage *out, QString *why);

// Every image a run sends. Radio images are those of the AVD chip or those
// of the RTX module; avd_att is absent when the package has none.
struct UpgImageSet
{
    bool loaded = false;
    UpgImage mcu;
    QVector<UpgImage> dsp;
    UpgImage avd_preloader;
    UpgImage avd_flashloader;
    UpgImage avd_firmware;
    UpgImage avd_cola;
    UpgImage avd_att;
    UpgImage rtx_preloader;
    UpgImage rtx_flashloader;
    UpgImage rtx_image;
};
