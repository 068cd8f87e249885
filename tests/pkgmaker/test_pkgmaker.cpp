// brevantse-pkgmaker: the package tree, its version files and the archive
// as the update server hands it out.
#include <QtTest>

#include "package_writer.h"

namespace {
constexpr int kGuardMs = 120000;   // hang guard only
// What one hardware version and role directory holds.
const QStringList kRoleFiles{
    "AVD/Conf.spihex", "AVD/DA.spihex",      "AVD/att.spihex",      "AVD/flash_loader.bin", "AVD/pre_loader.bin",
    "MCU/app.bin",     "MCU/dsp_0x00200000.dat", "RTX/flash_loader.bin", "RTX/pre_loader.bin",  "RTX/rtx_fw.spihex"};

int run(const QString &program, const QStringList &args, QByteArray *out = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(kGuardMs)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QStringList filesUnder(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}
} // namespace

class TestPkgmaker : public QObject
{
    Q_OBJECT
private slots:
    void packageAndArchive();
    void realisticSizesFitTheLoaders();
};

// Every role of every hardware version gets its MCU, DSP, AVD and RTX
// images, one version file lists the hardware versions, and the archive
// holds exactly the tree.
void TestPkgmaker::packageAndArchive()
{
    QTemporaryDir dir;
    const QString out = dir.path() + "/pkg";
    const QString zip = dir.path() + "/served/Upgrade_pack.zip";
    QCOMPARE(run(BREVANT_BUILD_DIR "/brevantse-pkgmaker",
                 {"--out", out, "--hd", "H001,H002", "--bs-mcu", "V2.0.0.1", "--hid-mcu", "v9.0.0.0", "--zip", zip}),
             0);
    QStringList expected{"Upgrade_pack/K3720_upg.ini", "Upgrade_pack_2.4G/K3720_upg.ini",
                         "Upgrade_pack_2.4G/_img_controller_.bin"};
    for (const QString hd : {"H001", "H002"}) {
        for (const QString role : {"MASTER_HEADSET", "SLAVE_HEADSET"}) {
            for (const QString &file : kRoleFiles)
                expected << "Upgrade_pack/" + role + "/" + hd + "/" + file;
        }
    }
    expected.sort();
    QCOMPARE(filesUnder(out), expected);

    QSettings ini(out + "/Upgrade_pack/K3720_upg.ini", QSettings::IniFormat);
    QCOMPARE(ini.value("upgrade/list").toString(), QString("H001%H002"));
    QCOMPARE(ini.value("H002/BS_MCU_APP").toString(), QString("V2.0.0.1"));
    QCOMPARE(ini.value("H001/PU_MCU_APP").toString(), QString("V1.1.0.6"));
    QSettings hid(out + "/Upgrade_pack_2.4G/K3720_upg.ini", QSettings::IniFormat);
    QCOMPARE(hid.value("H100/PU_MCU_APP").toString(), QString("v9.0.0.0"));

    QByteArray listing;
    QCOMPARE(run("unzip", {"-Z1", zip}, &listing), 0);
    QStringList entries;
    for (const QByteArray &line : listing.split('\n')) {
        if (!line.isEmpty() && !line.endsWith('/'))
            entries << QString::fromUtf8(line);
    }
    entries.sort();
    QCOMPARE(entries, expected);
}

// Realistic images: the loaders stay announceable in 16 bits, and the AVD
// images stay inside their flash regions.
void TestPkgmaker::realisticSizesFitTheLoaders()
{
    const pkgmaker::Sizes s = pkgmaker::Sizes::realistic();
    for (int loader : {s.avdPreloader, s.avdFlashLoader, s.rtxPreloader, s.rtxFlashLoader})
        QVERIFY(loader > 0 && loader <= 0xFFFF);
    QVERIFY(pkgmaker::kAvdFirmwareAddr + quint32(s.avdFirmware) <= pkgmaker::kAvdConfAddr);
    QVERIFY(pkgmaker::kAvdConfAddr + quint32(s.avdConf) <= pkgmaker::kAvdAttAddr);
    QVERIFY(s.mcu > pkgmaker::Sizes().mcu && s.rtxImage > pkgmaker::Sizes().rtxImage);
}

QTEST_GUILESS_MAIN(TestPkgmaker)
#include "test_pkgmaker.moc"
