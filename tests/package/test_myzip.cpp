#include "package/myzip.h"
#include "package/zipentries.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {
void write_file(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Zips the tree under `root` (relative names) into `archive` with the zip tool.
bool make_zip(const QString &root, const QString &archive, const QStringList &extra = {})
{
    QProcess zip;
    zip.setWorkingDirectory(root);
    zip.start("zip", QStringList{"-q", "-r"} + extra + QStringList{archive, "."});
    return zip.waitForFinished(60000) && zip.exitCode() == 0;
}

QStringList tree(const QString &root)
{
    QStringList names;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(root).relativeFilePath(it.next());
    names.sort();
    return names;
}

// A stand-in archive tool placed first on PATH.
QString fake_tool_dir(const QString &base, const QByteArray &script)
{
    const QString dir = base + "/bin";
    write_file(dir + "/unzip", "#!/bin/sh\n" + script);
    QFile(dir + "/unzip").setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                         | QFileDevice::ExeOwner);
    return dir;
}
} // namespace

class TestMyZip : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_target;
    QString m_parent;
    QByteArray m_path;

    QString fixture(const char *name) { return QString(BREVANT_TEST_SOURCE_DIR "/fixtures/") + name; }

    QString package(const QByteArray &version, bool withExtra)
    {
        const QString src = m_dir.path() + "/src_" + version;
        write_file(src + "/Upgrade_pack/K3720_upg.ini", "[upgrade]\nlist=" + version + "\n");
        if (withExtra)
            write_file(src + "/Upgrade_pack/extra.txt", "extra");
        const QString zip = m_dir.path() + "/pack_" + version + ".zip";
        QFile::remove(zip);
        if (!make_zip(src, zip))
            return QString();
        return zip;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_path = qgetenv("PATH");
    }

    void init()
    {
        m_parent = m_dir.path() + "/app";
        QDir(m_parent).removeRecursively();
        m_target = m_parent + "/Upgrade/";
        QVERIFY(QDir().mkpath(m_target));
        qputenv("PATH", m_path);
    }

    void cleanup() { qputenv("PATH", m_path); }

    void unpacksAndReplaces()
    {
        const QString v1 = package("V1", true);
        QVERIFY(!v1.isEmpty());
        MyZip zip;
        QVERIFY(zip.decompressFile(v1, m_target));
        QCOMPARE(read_file(m_target + "Upgrade_pack/K3720_upg.ini"), QByteArray("[upgrade]\nlist=V1\n"));
        QVERIFY(QFile::exists(m_target + "Upgrade_pack/extra.txt"));

        const QString v2 = package("V2", false);
        QVERIFY(zip.decompressFile(v2, m_target));
        QCOMPARE(read_file(m_target + "Upgrade_pack/K3720_upg.ini"), QByteArray("[upgrade]\nlist=V2\n"));
        // The new package replaces the old tree instead of merging into it.
        QVERIFY(!QFile::exists(m_target + "Upgrade_pack/extra.txt"));
        // No staging leftovers beside or inside the target.
        QCOMPARE(tree(m_parent), QStringList({"Upgrade", "Upgrade/Upgrade_pack",
                                              "Upgrade/Upgrade_pack/K3720_upg.ini"}));
    }

    void refusesEscapingArchives_data()
    {
        QTest::addColumn<QString>("archive");
        QTest::newRow("climbing path") << "climb.zip";
        QTest::newRow("absolute path") << "absolute.zip";
        QTest::newRow("backslash climb") << "backslash.zip";
        QTest::newRow("symbolic link") << "symlink.zip";
    }
    void refusesEscapingArchives()
    {
        QFETCH(QString, archive);
        MyZip zip;
        QVERIFY(!zip.decompressFile(fixture(qPrintable(archive)), m_target));
        // Nothing written anywhere: not beside the target, not inside it.
        QCOMPARE(tree(m_parent), QStringList({"Upgrade"}));
        QVERIFY(!QFile::exists(m_dir.path() + "/climbed.txt"));
        QVERIFY(!QFile::exists("/tmp/brevant_absolute_entry.txt"));
    }

    void failedToolLeavesNothing_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("toolOnPath");
        // Writes half a package into its -d directory, then reports an error.
        QTest::newRow("tool error") << QByteArray("d=\"${3#-d}\"; /bin/mkdir -p \"$d/Upgrade_pack\"; "
                                                  "echo half > \"$d/Upgrade_pack/K3720_upg.ini\"; exit 3\n")
                                    << true;
        QTest::newRow("tool hangs") << QByteArray("d=\"${3#-d}\"; /bin/mkdir -p \"$d/Upgrade_pack\"; "
                                                  "echo half > \"$d/Upgrade_pack/K3720_upg.ini\"; exec /bin/sleep 60\n")
                                    << true;
        QTest::newRow("tool missing") << QByteArray() << false;
    }
    void failedToolLeavesNothing()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, toolOnPath);
        const QString good = package("V1", false);
        QVERIFY(!good.isEmpty());
        const QString bin = toolOnPath ? fake_tool_dir(m_dir.path() + "/fake", script)
                                       : m_dir.path() + "/empty-bin";
        QDir().mkpath(bin);
        qputenv("PATH", bin.toLocal8Bit());
        MyZip zip;
        QVERIFY(!zip.decompressFile(good, m_target));
        QCOMPARE(tree(m_parent), QStringList({"Upgrade"}));
    }

    // Archives with ZIP64 end records (forced here) are read as well.
    void zip64Archive()
    {
        const QString src = m_dir.path() + "/src64";
        write_file(src + "/Upgrade_pack/K3720_upg.ini", "[upgrade]\nlist=Z\n");
        const QString zip64 = m_dir.path() + "/pack64.zip";
        QVERIFY(make_zip(src, zip64, {"-fz"}));
        MyZip zip;
        QVERIFY(zip.decompressFile(zip64, m_target));
        QCOMPARE(read_file(m_target + "Upgrade_pack/K3720_upg.ini"), QByteArray("[upgrade]\nlist=Z\n"));
    }

    // Every cut-off or bit-flipped copy of an archive is read within bounds.
    void damagedArchivesReadSafely()
    {
        const QString good = package("V3", true);
        QVERIFY(!good.isEmpty());
        QFile f(good);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        const QString damaged = m_dir.path() + "/damaged.zip";
        for (int len = 0; len < bytes.size(); ++len) {
            write_file(damaged, bytes.left(len));
            QString why;
            QVERIFY2(!zip_archive_is_safe(damaged, &why) || len > bytes.size() - 22, qPrintable(why));
        }
        for (int at = 0; at < bytes.size(); ++at) {
            QByteArray flipped = bytes;
            flipped[at] = char(flipped[at] ^ 0xFF);
            write_file(damaged, flipped);
            QList<ZipEntryInfo> entries;
            zip_read_entries(damaged, entries, nullptr);
        }
    }

    void garbageArchive()
    {
        write_file(m_dir.path() + "/garbage.zip", "this is not a zip archive at all");
        MyZip zip;
        QVERIFY(!zip.decompressFile(m_dir.path() + "/garbage.zip", m_target));
        QCOMPARE(tree(m_parent), QStringList({"Upgrade"}));
    }
};

QTEST_GUILESS_MAIN(TestMyZip)
#include "test_myzip.moc"
