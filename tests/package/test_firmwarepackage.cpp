/*
 * Builds two firmware package trees on disk and checks that a FirmwarePackage reads versions and
 * image paths from its own tree only. Each tree has a version file naming two hardware versions,
 * each with four version fields carrying the package's tag, and a full set of image files for
 * hardware HX under MASTER_HEADSET. The trees are made once in initTestCase and shared by the
 * slots, which open or copy packages from them; an unopened package and one without a version file
 * show what lookups give on little or no input.
 */
#include "package/firmwarepackage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {
// Makes the parent directories first, so any nested path can be written; a failed open ends the
// helper through QVERIFY and fails the current test.
void write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// A package tree with the versions "<field>_<hd>_<tag>" for each hardware
// version, a full set of files under hardware version HX (role dirs as
// given) and an att image only when asked.
QString make_package(const QTemporaryDir &root, const QByteArray &tag, bool att)
{
    const QString dir = root.path() + "/Upgrade_pack/";
    // Names both hardware versions, so the package holds two records, as copiesOnThreads expects.
    QByteArray ini = "[upgrade]\nlist=HX%HY\n";
    for (const QByteArray &hd : {QByteArray("HX"), QByteArray("HY")}) {
        // For hd HX and tag A the fields read PM_HX_A, PA_HX_A, BM_HX_A and BA_HX_A; role 0
        // answers from the BS_ fields, role 1 from the PU_ fields.
        ini += "[" + hd + "]\nPU_MCU_APP=PM_" + hd + "_" + tag + "\nPU_AVD_APP=PA_" + hd + "_" + tag
            + "\nBS_MCU_APP=BM_" + hd + "_" + tag + "\nBS_AVD_APP=BA_" + hd + "_" + tag + "\n";
    }
    write_file(dir + FirmwarePackage::kVersionFileName, ini);
    const QString base = dir + "/MASTER_HEADSET/HX/";
    for (const char *name : {"app.bin", "dsp_0x00300000.dat", "dsp_0x00200000.dat"})
        write_file(base + "MCU/" + name, tag);
    QStringList avd{"p_pre_loader.bin", "f_flash_loader.bin", "x_DA.spihex", "x_Conf.spihex"};
    // Only package A gets the att image, so the AVD lists of A and B differ by one entry.
    if (att)
        avd << "x_att.spihex";
    for (const QString &name : avd)
        write_file(base + "AVD/" + name, tag);
    for (const char *name : {"r_pre_loader.bin", "r_flash_loader.bin", "fw.spihex"})
        write_file(base + "RTX/" + name, tag);
    return dir;
}
} // namespace

class TestFirmwarePackage : public QObject
{
    Q_OBJECT
    QTemporaryDir m_rootA;
    // Both roots live as long as the test object, so the trees stay on disk for every slot.
    QTemporaryDir m_rootB;
    QString m_dirA;
    QString m_dirB;

private slots:
    void initTestCase()
    {
        QVERIFY(m_rootA.isValid() && m_rootB.isValid());
        m_dirA = make_package(m_rootA, "A", true);
        m_dirB = make_package(m_rootB, "B", false);
    }

    // Two packages open side by side each answer their own versions: units
    // of both can be decided at once, with no reload in between.
    void versionsOfTwoPackagesAtOnce_data()
    {
        QTest::addColumn<QString>("hd");
        QTest::addColumn<int>("role");
        // The Firmware enum travels as an int and is cast back at use.
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("expected");   // %1: the package's tag
        QTest::newRow("master mcu") << "HX" << 0 << int(FirmwarePackage::FirmwareMcu) << "BM_HX_%1";
        QTest::newRow("master avd") << "HY" << 0 << int(FirmwarePackage::FirmwareAvd) << "BA_HY_%1";
        QTest::newRow("slave mcu") << "HY" << 1 << int(FirmwarePackage::FirmwareMcu) << "PM_HY_%1";
        QTest::newRow("slave avd") << "HX" << 1 << int(FirmwarePackage::FirmwareAvd) << "PA_HX_%1";
        QTest::newRow("rtx field stays empty") << "HX" << 0 << int(FirmwarePackage::FirmwareRtx) << "";
        // A role other than 0 or 1 gives a fixed version instead of an empty string.
        QTest::newRow("other role") << "HX" << 2 << int(FirmwarePackage::FirmwareMcu) << "V0.0.0.0";
        QTest::newRow("unknown hardware") << "HZ" << 0 << int(FirmwarePackage::FirmwareMcu) << "";
    }
    void versionsOfTwoPackagesAtOnce()
    {
        QFETCH(QString, hd);
        QFETCH(int, role);
        QFETCH(int, which);
        QFETCH(QString, expected);
        const FirmwarePackage a = FirmwarePackage::open(m_dirA);
        const FirmwarePackage b = FirmwarePackage::open(m_dirB);
        const auto w = static_cast<FirmwarePackage::Firmware>(which);
        // Only rows with a placeholder get the tag; the others are expected the same from both
        // packages.
        QCOMPARE(a.version(hd, role, w), expected.contains("%1") ? expected.arg("A") : expected);
        QCOMPARE(b.version(hd, role, w), expected.contains("%1") ? expected.arg("B") : expected);
    }

    // Files are looked up in the package's own tree.
    void imagesOfItsOwnTree_data()
    {
        QTest::addColumn<bool>("rtx");
        QTest::addColumn<bool>("fromA");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("avd with att") << false << true
                                      << QStringList{"AVD/p_pre_loader.bin", "AVD/f_flash_loader.bin",
                                                     "AVD/x_DA.spihex", "AVD/x_Conf.spihex", "AVD/x_att.spihex"};
        QTest::newRow("avd without att") << false << false
                                         << QStringList{"AVD/p_pre_loader.bin", "AVD/f_flash_loader.bin",
                                                        "AVD/x_DA.spihex", "AVD/x_Conf.spihex"};
        QTest::newRow("rtx") << true << false
                             << QStringList{"RTX/r_pre_loader.bin", "RTX/r_flash_loader.bin", "RTX/fw.spihex"};
    }
    void imagesOfItsOwnTree()
    {
        QFETCH(bool, rtx);
        QFETCH(bool, fromA);
        QFETCH(QStringList, names);
        const QString dir = fromA ? m_dirA : m_dirB;
        const FirmwarePackage p = FirmwarePackage::at(dir);
        const QString base = dir + "/MASTER_HEADSET/HX/";
        QStringList expected;
        for (const QString &name : names)
            expected << base + name;
        // Expected paths are built by the same concatenation as in make_package, so the strings
        // compare equal character for character.
        QCOMPARE(p.radio_image_paths("HX", 0, rtx), expected);
        QCOMPARE(p.image_path("HX", 0, FirmwarePackage::ImageMcu), base + "MCU/app.bin");
        // The DSP images come back in ascending address order.
        QCOMPARE(p.dsp_image_paths("HX", 0),
                 QStringList({base + "MCU/dsp_0x00200000.dat", base + "MCU/dsp_0x00300000.dat"}));
    }

    // A package that was never opened looks nothing up: not even the root
    // of the file system.
    void noPackageHasNothing()
    {
        const FirmwarePackage none;
        QVERIFY(!none.has_versions());
        QCOMPARE(none.version_file(), QString());
        QCOMPARE(none.mcu_version("HX", 0), QString());
        QCOMPARE(none.image_path("HX", 0, FirmwarePackage::ImageMcu), QString());
        QCOMPARE(none.dsp_image_paths("HX", 0), QStringList());
        // Even with no package, the radio list has three entries, each a null string.
        QCOMPARE(none.radio_image_paths("HX", 0, true), QStringList({QString(), QString(), QString()}));
    }

    // Without a version file the package has no versions; its files are
    // still found (an engine handed it sends them).
    void missingVersionFile()
    {
        QTemporaryDir root;
        const QString dir = root.path() + "/Upgrade_pack/";
        // Role 1 looks in SLAVE_HEADSET, as role 0 looks in MASTER_HEADSET.
        write_file(dir + "/SLAVE_HEADSET/H1/MCU/app.bin", "m");
        const FirmwarePackage p = FirmwarePackage::open(dir);
        QVERIFY(!p.has_versions());
        QCOMPARE(p.mcu_version("H1", 1), QString());
        QCOMPARE(p.image_path("H1", 1, FirmwarePackage::ImageMcu), dir + "/SLAVE_HEADSET/H1/MCU/app.bin");
    }

    // Copies of one package are read on several threads at once.
    void copiesOnThreads()
    {
        const FirmwarePackage a = FirmwarePackage::open(m_dirA);
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The lambda captures a by value, so each thread starts from its own copy and makes
            // 200 more.
            threads.emplace_back([a, &bad] {
                for (int i = 0; i < 200; ++i) {
                    const FirmwarePackage copy = a;
                    if (copy.mcu_version("HX", 0) != "BM_HX_A" || copy.records().size() != 2)
                        ++bad;
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        // Threads only count mismatches; the check runs after every thread is joined.
        QCOMPARE(bad.load(), 0);
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestFirmwarePackage)
#include "test_firmwarepackage.moc"
