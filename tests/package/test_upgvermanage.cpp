/*
 * Tests the UpgVerManage singleton against a temporary application directory named through
 * BREVANT_APP_DIR, where initTestCase writes a headset version file listing H1 and H2 and a 2.4
 * GHz file listing G1. Each test picks a package kind with Update_configuration_file and then
 * checks version lookups, record lists or firmware file paths. The store and the directory are
 * shared by every test, so a test that rewrites a version file writes back the default contents
 * afterwards, and the later tests depend on that.
 */
#include "package/upgvermanage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

namespace {
// The doubled slash is part of the expected text, so the getters compared against these paths must
// return the same doubled slash.
const char kHeadsetIni[] = "/Upgrade/Upgrade_pack//K3720_upg.ini";
const char k24GIni[] = "/Upgrade/Upgrade_pack_2.4G//K3720_upg.ini";

// Creates any missing parent directories and truncates the file. A failed open returns from this
// helper only, not from the calling test.
void write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// Builds a version file with one section per list entry. For example, list "H1%H2" with an empty
// suffix gives sections H1 and H2, and H1 holds PM_H1, PA_H1, BM_H1 and BA_H1. Empty entries get
// no section, but the list line keeps them.
QByteArray version_ini(const QByteArray &list, const QByteArray &suffix)
{
    QByteArray ini = "[upgrade]\nlist=" + list + "\n";
    for (const QByteArray &hd : list.split('%')) {
        if (hd.isEmpty())
            continue;
        ini += "[" + hd + "]\nPU_MCU_APP=PM_" + hd + suffix + "\nPU_AVD_APP=PA_" + hd + suffix
            + "\nBS_MCU_APP=BM_" + hd + suffix + "\nBS_AVD_APP=BA_" + hd + suffix + "\n";
    }
    return ini;
}
} // namespace

class TestUpgVerManage : public QObject
{
    Q_OBJECT
    QTemporaryDir m_app;
    QString A() const { return m_app.path(); }
    UpgVerManage *store() { return UpgVerManage::get_instance(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_app.isValid());
        // Set before any store() call in the tests, so the paths resolve under the temporary
        // directory.
        qputenv("BREVANT_APP_DIR", A().toLocal8Bit());
        write_file(A() + kHeadsetIni, version_ini("H1%H2", ""));
        write_file(A() + k24GIni, version_ini("G1", ""));
    }

    // The Rtx names are expected to match the headset names. The switching and concurrency tests
    // below rely on this.
    void fixedPaths()
    {
        QCOMPARE(store()->get_upg_file_path(), A() + "/Upgrade/");
        QCOMPARE(store()->get_ziped_upg_pack_name(), A() + "/Upgrade/Upgrade_pack.zip");
        QCOMPARE(store()->get_ziped_upg_pack_Rtx_name(), A() + "/Upgrade/Upgrade_pack.zip");
        QCOMPARE(store()->get_ziped_upg_pack_24G_name(), A() + "/Upgrade/Upgrade_pack_2.4G.zip");
        QCOMPARE(store()->get_internal_upg_config_path(), A() + kHeadsetIni);
        QCOMPARE(store()->get_internal_upg_config_path_Rtx(), A() + kHeadsetIni);
        QCOMPARE(store()->get_internal_upg_config_path_24G(), A() + k24GIni);
    }

    void versionLookup_data()
    {
        QTest::addColumn<QString>("hd");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("mcu");
        QTest::addColumn<QString>("avd");
        QTest::addColumn<QString>("rtx");
        QTest::newRow("slave") << "H2" << 1 << "PM_H2" << "PA_H2" << "";
        QTest::newRow("master") << "H1" << 0 << "BM_H1" << "BA_H1" << "";
        QTest::newRow("role 2") << "H1" << 2 << "V0.0.0.0" << "V0.0.0.0" << "V0.0.0.0";
        QTest::newRow("unknown hardware") << "H9" << 0 << "" << "" << "";
        QTest::newRow("case-sensitive") << "h1" << 0 << "" << "" << "";
    }
    void versionLookup()
    {
        QFETCH(QString, hd);
        QFETCH(int, role);
        // Reselects the headset kind, because other tests may have left a different kind active.
        store()->Update_configuration_file(UpgVerManage::KindHeadset);
        QTEST(store()->get_mcu_ver(hd, role), "mcu");
        QTEST(store()->get_avd_ver(hd, role), "avd");
        QTEST(store()->get_rtx_ver(hd, role), "rtx");
    }

    // "A%%B" yields a record with an empty hardware name between A and B, since only the section
    // is skipped. An empty list makes the record getter return false.
    void listSplitting_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QStringList>("hardware");
        QTest::newRow("one separator") << QByteArray("A%B") << QStringList{"A", "B"};
        QTest::newRow("two separators") << QByteArray("A%%B") << QStringList{"A", "", "B"};
        QTest::newRow("empty") << QByteArray("") << QStringList{};
    }
    void listSplitting()
    {
        QFETCH(QByteArray, list);
        QFETCH(QStringList, hardware);
        write_file(A() + kHeadsetIni, version_ini(list, ""));
        store()->Update_configuration_file(UpgVerManage::KindHeadset);
        QList<_dev_upg_info> records;
        QCOMPARE(store()->get_internal_upg_version_list(records), !hardware.isEmpty());
        QStringList got;
        for (const _dev_upg_info &r : records)
            got << FirmwarePackage::field_text(r.dev_hd_ver);
        QCOMPARE(got, hardware);
        // Restores the default file so the later tests find H1 and H2 again.
        write_file(A() + kHeadsetIni, version_ini("H1%H2", ""));
        store()->Update_configuration_file(UpgVerManage::KindHeadset);
    }

    // The 16-character BS value comes back whole. The longer PU value is expected cut to its first
    // 16 characters, "V1234567890.1234".
    void fullWidthValueKept()
    {
        write_file(A() + kHeadsetIni, "[upgrade]\nlist=W\n[W]\nBS_MCU_APP=V1234567890.1234\n"
                                      "PU_MCU_APP=V1234567890.123456789\n");
        store()->Update_configuration_file(UpgVerManage::KindHeadset);
        QCOMPARE(store()->get_mcu_ver("W", 0), QString("V1234567890.1234"));
        QCOMPARE(store()->get_mcu_ver("W", 1), QString("V1234567890.1234"));
        // Only the file is restored here. The tests that follow reselect a kind before they read.
        write_file(A() + kHeadsetIni, version_ini("H1%H2", ""));
    }

    void switchingKindsReplacesRecords()
    {
        // Switching to the 2.4 GHz kind drops the headset records, and switching to Rtx drops G1
        // again.
        store()->Update_configuration_file(UpgVerManage::Kind24G);
        QCOMPARE(store()->get_mcu_ver("G1", 0), QString("BM_G1"));
        QCOMPARE(store()->get_mcu_ver("H1", 0), QString());
        store()->Update_configuration_file(UpgVerManage::KindRtx);
        QCOMPARE(store()->get_mcu_ver("H1", 0), QString("BM_H1"));
        QCOMPARE(store()->get_mcu_ver("G1", 0), QString());
        // An unknown kind keeps what is held.
        store()->Update_configuration_file(7);
        QCOMPARE(store()->get_mcu_ver("H1", 0), QString("BM_H1"));
    }

    // reload rereads the file of the current kind. H2 vanishes because it is no longer listed, H3
    // appears, and exactly two records remain.
    void reloadReplaces()
    {
        store()->Update_configuration_file(UpgVerManage::KindHeadset);
        QCOMPARE(store()->get_avd_ver("H1", 1), QString("PA_H1"));
        write_file(A() + kHeadsetIni, version_ini("H1%H3", "_new"));
        store()->reload();
        QCOMPARE(store()->get_avd_ver("H1", 1), QString("PA_H1_new"));
        QCOMPARE(store()->get_mcu_ver("H3", 0), QString("BM_H3_new"));
        QCOMPARE(store()->get_mcu_ver("H2", 0), QString());
        QList<_dev_upg_info> records;
        QVERIFY(store()->get_internal_upg_version_list(records));
        QCOMPARE(records.size(), 2);
        write_file(A() + kHeadsetIni, version_ini("H1%H2", ""));
        store()->reload();
    }

    // With the file gone, selecting its kind leaves no records at all. The file is then rewritten
    // and the headset kind reselected for the later tests.
    void missingVersionFile()
    {
        QVERIFY(QFile::remove(A() + k24GIni));
        store()->Update_configuration_file(UpgVerManage::Kind24G);
        QCOMPARE(store()->get_mcu_ver("G1", 0), QString());
        QList<_dev_upg_info> records;
        QVERIFY(!store()->get_internal_upg_version_list(records));
        write_file(A() + k24GIni, version_ini("G1", ""));
        store()->Update_configuration_file(UpgVerManage::KindHeadset);
    }

    // The getter column is the switch index used in call below. Each row names the subdirectory
    // and file that getter must find in the slave tree.
    void fileGetters_data()
    {
        QTest::addColumn<int>("getter");
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("file");
        QTest::newRow("mcu") << 0 << "MCU" << "app_V2.bin";
        QTest::newRow("avd preloader") << 1 << "AVD" << "x_pre_loader.bin";
        QTest::newRow("avd flashloader") << 2 << "AVD" << "x_flash_loader.bin";
        QTest::newRow("avd cola") << 3 << "AVD" << "x_Conf.spihex";
        QTest::newRow("avd att") << 4 << "AVD" << "x_att.spihex";
        QTest::newRow("avd firmware") << 5 << "AVD" << "x_DA.spihex";
        QTest::newRow("rtx image") << 6 << "RTX" << "fw.spihex";
        QTest::newRow("rtx preloader") << 7 << "RTX" << "r_pre_loader.bin";
        QTest::newRow("rtx flashloader") << 8 << "RTX" << "r_flash_loader.bin";
    }
    void fileGetters()
    {
        QFETCH(int, getter);
        QFETCH(QString, dir);
        QFETCH(QString, file);
        // Role 1 maps to the SLAVE_HEADSET tree, and every file the getters look for is written
        // under HX.
        const QString base = A() + "/Upgrade/Upgrade_pack//SLAVE_HEADSET/HX/";
        for (const char *name : {"app_V2.bin", "dsp_0x00200000.dat", "dsp_0x00300000.dat"})
            write_file(base + "MCU/" + name, "m");
        for (const char *name : {"x_pre_loader.bin", "x_flash_loader.bin", "x_Conf.spihex",
                                 "x_att.spihex", "x_DA.spihex"})
            write_file(base + "AVD/" + name, "a");
        for (const char *name : {"fw.spihex", "r_pre_loader.bin", "r_flash_loader.bin"})
            write_file(base + "RTX/" + name, "r");
        // Every branch returns a QString, so the lambda's deduced return type is the same for all
        // cases.
        auto call = [&](QString hd, int role) {
            UpgVerManage *s = store();
            switch (getter) {
            case 0: return s->get_internal_upg_mcu_file(hd, role);
            case 1: return s->get_internal_upg_avd_preloader_file(hd, role);
            case 2: return s->get_internal_upg_avd_flashloader_file(hd, role);
            case 3: return s->get_internal_upg_avd_cola_file(hd, role);
            case 4: return s->get_internal_upg_avd_att_file(hd, role);
            case 5: return s->get_internal_upg_avd_firmware_file(hd, role);
            case 6: return s->get_internal_upg_rtx_file(hd, role);
            case 7: return s->get_internal_upg_rtx_preloader_file(hd, role);
            default: return s->get_internal_upg_rtx_flashloader_file(hd, role);
            }
        };
        QCOMPARE(call("HX", 1), base + dir + "/" + file);
        // Role 2 finds no file, and a hardware name that climbs out with "../" also gives an empty
        // result.
        QCOMPARE(call("HX", 2), QString());
        QCOMPARE(call("../HX", 1), QString());
        // Master tree absent: the directory itself (att: empty).
        const QString masterDir = A() + "/Upgrade/Upgrade_pack//MASTER_HEADSET/HX/" + dir + "/";
        // No MASTER_HEADSET/HX tree exists. Each getter then returns its bare directory path,
        // except the att getter, which returns an empty string.
        QCOMPARE(call("HX", 0), getter == 4 ? QString() : masterDir);
    }

    // Only the cola file exists, so the att lookup is empty while the cola lookup finds its file.
    void attOptional()
    {
        const QString avd = A() + "/Upgrade/Upgrade_pack//MASTER_HEADSET/HA/AVD/";
        write_file(avd + "c_Conf.spihex", "c");
        QCOMPARE(store()->get_internal_upg_avd_att_file("HA", 0), QString());
        QCOMPARE(store()->get_internal_upg_avd_cola_file("HA", 0), avd + "c_Conf.spihex");
    }

    void dspList()
    {
        // The b file is written before the a file, yet the expected list is sorted by name. It
        // holds only the .dat files, and app.bin is left out.
        const QString mcu = A() + "/Upgrade/Upgrade_pack//MASTER_HEADSET/HD/MCU/";
        write_file(mcu + "b_0x00300000.dat", "d");
        write_file(mcu + "a_0x00200000.dat", "d");
        write_file(mcu + "app.bin", "m");
        QCOMPARE(store()->get_internal_upg_dsp_fw_file_list("HD", 0),
                 QStringList({mcu + "a_0x00200000.dat", mcu + "b_0x00300000.dat"}));
        // Role 2 gives an empty list even though the master tree has files.
        QCOMPARE(store()->get_internal_upg_dsp_fw_file_list("HD", 2), QStringList());
    }

    // Upgrade threads look versions up while update clients reload.
    void concurrentLookupsAndReloads()
    {
        // Headset and Rtx read the same file, so H1 should always map to BM_H1 during the reloads.
        // Any other value seen by a reader counts as a bad read.
        store()->Update_configuration_file(UpgVerManage::KindHeadset);
        std::atomic<bool> stop{false};
        std::atomic<int> badReads{0};
        std::vector<std::thread> readers;
        // Three reader threads keep looking up versions and records until stop is set.
        for (int t = 0; t < 3; ++t) {
            readers.emplace_back([&] {
                while (!stop.load()) {
                    const QString v = UpgVerManage::get_instance()->get_mcu_ver("H1", 0);
                    if (v != "BM_H1")
                        ++badReads;
                    QList<_dev_upg_info> records;
                    UpgVerManage::get_instance()->get_internal_upg_version_list(records);
                    std::this_thread::yield();
                }
            });
        }
        for (int i = 0; i < 100; ++i) {
            store()->reload();
            // Even passes select Rtx and odd passes select headset, so records are replaced while
            // the readers are running.
            store()->Update_configuration_file(i % 2 ? UpgVerManage::KindHeadset
                                                     : UpgVerManage::KindRtx);
        }
        stop = true;
        for (std::thread &t : readers)
            t.join();
        QCOMPARE(badReads.load(), 0);
    }

    // Frees the singleton once all tests have run.
    void cleanupTestCase() { UpgVerManage::destroy_instance(); }
};

QTEST_GUILESS_MAIN(TestUpgVerManage)
#include "test_upgvermanage.moc"
