// brevantse-pkgmaker: writes an upgrade package for the simulators.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>

#include "package_writer.h"

namespace {
// The 2.4 GHz image: a few hundred KiB in a demo, just past the part that is
// never programmed in a quick one.
constexpr int kHidRealisticBytes = 256 * 1024;
// Equals write_hid_package's default image size: 0x8000 + 3000 = 35768 bytes.
constexpr int kHidSmallBytes = 0x8000 + 3000;
} // namespace

// Parses the options, writes the headset package and then the 2.4 GHz package under one folder,
// optionally zips that folder, and prints the folder's absolute path; usage errors exit with 2,
// write failures with 1.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Writes <out>/Upgrade_pack (headset units: MCU, DSP, AVD and RTX images per hardware\n"
        "version and role) and <out>/Upgrade_pack_2.4G (the 2.4 GHz device) with their version\n"
        "files. The images are synthetic (deterministic bytes); the simulators accept any\n"
        "image and keep what they receive. Serve <out> with\n"
        "brevantse-updateserver --package <out> (it zips the folder itself), give it the\n"
        "archive written with --zip, or copy <out> to <appdir>/Upgrade.");
    parser.addHelpOption();
    parser.addOptions({
        {"out", "Folder to write into.", "dir"},
        {"hd", "Hardware version(s) of the headset units, comma-separated.", "list", "H001"},
        {"bs-mcu", "Master (role 0) MCU version.", "text", "V1.1.0.5"},
        {"bs-avd", "Master (role 0) AVD/RTX version.", "text", "V1.0.2"},
        {"pu-mcu", "Slave (role 1) MCU version.", "text", "V1.1.0.6"},
        {"pu-avd", "Slave (role 1) AVD/RTX version.", "text", "V1.0.2"},
        {"hid-hd", "Hardware version of the 2.4 GHz device.", "text", "H100"},
        {"hid-mcu", "2.4 GHz device firmware version.", "text", "v1.3.0.0"},
        {"small", "Small images (quick tests) instead of images of realistic size."},
        {"realistic", "Images of realistic size, so progress moves visibly (the default)."},
        {"zip", "Also write the archive the update server would hand out.", "file"},
    });
    parser.process(app);
    // A missing --out exits before anything is written.
    if (!parser.isSet("out")) {
        std::fputs("--out is required\n", stderr);
        return 2;
    }
    // Realistic sizes are the default, so --realistic changes nothing on its own; only --small
    // switches to the sizes of a default Sizes().
    if (parser.isSet("small") && parser.isSet("realistic")) {
        std::fputs("--small and --realistic exclude each other\n", stderr);
        return 2;
    }
    // Empty items are dropped: "H001,,H002" gives two versions, while "," gives none and is
    // rejected.
    const QStringList hds = parser.value("hd").split(',', Qt::SkipEmptyParts);
    if (hds.isEmpty()) {
        std::fputs("--hd needs at least one hardware version\n", stderr);
        return 2;
    }
    const bool small = parser.isSet("small");
    // Made absolute so the printed path can be used from any directory.
    const QString out = QDir(parser.value("out")).absolutePath();
    const pkgmaker::Sizes sizes = small ? pkgmaker::Sizes() : pkgmaker::Sizes::realistic();
    const pkgmaker::Versions versions{parser.value("bs-mcu"), parser.value("bs-avd"), parser.value("pu-mcu"),
                                      parser.value("pu-avd")};
    // Short-circuits: when the headset package fails, the 2.4 GHz one is not attempted, and files
    // already written stay on disk.
    if (!pkgmaker::write_headset_package(out, hds, versions, sizes)
        || !pkgmaker::write_hid_package(out, parser.value("hid-hd"), parser.value("hid-mcu"),
                                        small ? kHidSmallBytes : kHidRealisticBytes)) {
        std::fprintf(stderr, "cannot write the package under %s\n", qPrintable(out));
        return 1;
    }
    // The archive is made only after both packages were written, so it includes both.
    if (parser.isSet("zip")) {
        QString error;
        if (!pkgmaker::zip_package(out, parser.value("zip"), &error)) {
            std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(parser.value("zip")), qPrintable(error));
            return 1;
        }
    }
    // The folder alone goes to stdout, so a calling script can capture it.
    std::printf("%s\n", qPrintable(out));
    return 0;
}
