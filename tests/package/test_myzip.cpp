#include "package/myzip.h"
#include "package/packageswap.h"
#include "package/zipentries.h"
#include "package/upgradedirlock.h"

#include <QDir>
#include <QDirIterator>
#include <QLockFile>
#include <QRegularExpression>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {
// A tool that needs this long is slow, not hung.
constexpr int kSlowToolSecs = 8;
// The time limit given to a tool that hangs, so the test need not wait a minute.
constexpr qint64 kShortToolLimitMs = 1500;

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

QByteArray le16(quint16 v)
{
    QByteArray b;
    b.append(char(v & 0xFF));
    b.append(char(v >> 8));
    return b;
}
QByteArray le32(quint32 v) { return le16(quint16(v)) + le16(quint16(v >> 16)); }
QByteArray le64(quint64 v) { return le32(quint32(v)) + le32(quint32(v >> 32)); }

// One empty stored entry of a hand-made archive; a null localName repeats
// the central name.
struct RawEntry {
    QByteArray name;
    QByteArray centralExtra;
    QByteArray localExtra;
    QByteArray localName;
    quint32 size = 0; // uncompressed size in the central directory
};

QByteArray unicodePath(const QByteArray &name)
{
    return le16(0x7075) + le16(quint16(5 + name.size())) + QByteArray(1, '\x01') + le32(0) + name;
}

QByteArray rawZip(const QList<RawEntry> &entries)
{
    QByteArray out, central;
    for (const RawEntry &e : entries) {
        const quint32 offset = quint32(out.size());
        const QByteArray localName = e.localName.isNull() ? e.name : e.localName;
        out += le32(0x04034b50) + le16(20) + le16(0) + le16(0) + le32(0) + le32(0) + le32(0) + le32(0)
            + le16(quint16(localName.size())) + le16(quint16(e.localExtra.size())) + localName + e.localExtra;
        central += le32(0x02014b50) + le16(20) + le16(20) + le16(0) + le16(0) + le32(0) + le32(0) + le32(0)
            + le32(e.size) + le16(quint16(e.name.size())) + le16(quint16(e.centralExtra.size())) + le16(0) + le16(0)
            + le16(0) + le32(0) + le32(offset) + e.name + e.centralExtra;
    }
    const quint32 cdOffset = quint32(out.size());
    out += central;
    out += le32(0x06054b50) + le16(0) + le16(0) + le16(quint16(entries.size())) + le16(quint16(entries.size()))
        + le32(quint32(central.size())) + le32(cdOffset) + le16(0);
    return out;
}

// An archive whose ZIP64 end record places the central directory at offset.
QByteArray zip64Pointing(quint64 offset, quint64 size)
{
    QByteArray out = le32(0x06064b50) + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(1) + le64(1)
        + le64(size) + le64(offset);
    out += le32(0x07064b50) + le32(0) + le64(0) + le32(1);
    out += le32(0x06054b50) + le16(0) + le16(0) + le16(0xFFFF) + le16(0xFFFF) + le32(0xFFFFFFFF)
        + le32(0xFFFFFFFF) + le16(0);
    return out;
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

namespace {
constexpr char kHoldLockEnv[] = "BREVANT_TEST_HOLD_LOCK";
constexpr char kHoldingLine[] = "holding the lock";
constexpr int kChildGuardMs = 30000;   // hang guard only
}  // namespace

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

    // The swap into place is all or nothing: whichever move fails, the
    // target holds the whole old package afterwards, never a mix.
    void swapIsAllOrNothing_data()
    {
        QTest::addColumn<int>("failAt");   // 1-based move that fails; 0: none
        QTest::newRow("no failure") << 0;
        // Moves: A aside, A in, B aside, B in, C in.
        for (int k = 1; k <= 5; ++k)
            QTest::newRow(qPrintable(QString("move %1 fails").arg(k))) << k;
    }
    void swapIsAllOrNothing()
    {
        QFETCH(int, failAt);
        const QString target = m_dir.path() + "/swap/Upgrade";
        const QString incoming = m_dir.path() + "/swap/new";
        const QString aside = m_dir.path() + "/swap/old";
        QDir(m_dir.path() + "/swap").removeRecursively();
        for (const char *e : {"A", "B"})
            write_file(target + "/" + e + "/f.txt", QByteArray("old ") + e);
        write_file(target + "/keep/k.txt", "kept");
        for (const char *e : {"A", "B", "C"})
            write_file(incoming + "/" + e + "/f.txt", QByteArray("new ") + e);
        const QStringList oldTree = tree(target);

        int calls = 0;
        const bool ok = package_swap_in(incoming, target, aside, [&](const QString &from, const QString &to) {
            return ++calls != failAt && QDir().rename(from, to);
        });
        QCOMPARE(ok, failAt == 0);
        if (ok) {
            QCOMPARE(tree(target), QStringList({"A", "A/f.txt", "B", "B/f.txt", "C", "C/f.txt", "keep",
                                                "keep/k.txt"}));
            for (const char *e : {"A", "B", "C"})
                QCOMPARE(read_file(target + "/" + e + "/f.txt"), QByteArray("new ") + e);
            QCOMPARE(read_file(aside + "/A/f.txt"), QByteArray("old A"));
        } else {
            QCOMPARE(tree(target), oldTree);
            for (const char *e : {"A", "B"})
                QCOMPARE(read_file(target + "/" + e + "/f.txt"), QByteArray("old ") + e);
            QCOMPARE(tree(incoming), QStringList({"A", "A/f.txt", "B", "B/f.txt", "C", "C/f.txt"}));
        }
        QCOMPARE(read_file(target + "/keep/k.txt"), QByteArray("kept"));
    }

    // A crash after any step of a swap, then a start: the target holds one
    // whole package, the old or the new, never a mix, and no finished-package
    // mark stands beside a tree that was touched.
    void crashAtEveryStepThenRecovery_data()
    {
        QTest::addColumn<int>("crashAfter"); // 0: no crash
        QTest::addColumn<bool>("newKept");
        // Steps: marks removed, staged synced, plan written, then per entry
        // (two entries) aside and in, then the done mark.
        constexpr int kSteps = 3 + 2 * 2 + 1;
        QTest::newRow("no crash") << 0 << true;
        for (int k = 1; k <= kSteps; ++k)
            QTest::newRow(qPrintable(QString("crash after step %1").arg(k))) << k << (k == kSteps);
    }
    void crashAtEveryStepThenRecovery()
    {
        QFETCH(int, crashAfter);
        QFETCH(bool, newKept);
        const QStringList entries{"Upgrade_pack", "Upgrade_pack_2.4G"};
        for (const QString &e : entries) {
            write_file(m_target + e + "/K3720_upg.ini", "old " + e.toUtf8());
            write_file(m_target + e + "/old_only.bin", "old");
            write_file(m_target + e + ".zip", "old archive");
        }
        const QString work = m_parent + "/.Upgrade.swap-TEST01";
        for (const QString &e : entries)
            write_file(work + "/new/" + e + "/K3720_upg.ini", "new " + e.toUtf8());
        const bool ok = package_swap_in(work + "/new", m_target, work + "/old", PackageRename(),
                                        [crashAfter](int step) { return step == crashAfter; });
        QCOMPARE(ok, crashAfter == 0);
        // The start after the crash (or the clean-up after a finished swap).
        MyZip::recover_unfinished(m_target);

        QCOMPARE(tree(m_parent).filter(QRegularExpression("^\\.")), QStringList());
        QStringList expected;
        for (const QString &e : entries) {
            expected << e << e + "/K3720_upg.ini";
            if (!newKept)
                expected << e + "/old_only.bin"; // and no mark: the next check downloads again
        }
        expected.sort();
        QCOMPARE(tree(m_target), expected);
        for (const QString &e : entries)
            QCOMPARE(read_file(m_target + e + "/K3720_upg.ini"), (newKept ? "new " : "old ") + e.toUtf8());
    }

    // An entry that could not be moved back is the only copy of the old
    // package: neither the swap nor a start may remove it.
    void unrestorableOldEntryIsKept()
    {
        write_file(m_target + "Upgrade_pack/K3720_upg.ini", "old");
        const QString work = m_parent + "/.Upgrade.swap-TEST02";
        write_file(work + "/new/Upgrade_pack/K3720_upg.ini", "new");
        write_file(work + "/new/Upgrade_pack_2.4G/K3720_upg.ini", "new");
        // The second entry cannot be moved in, and the old one not back.
        int calls = 0;
        QVERIFY(!package_swap_in(work + "/new", m_target, work + "/old",
                                 [&calls](const QString &from, const QString &to) {
                                     ++calls;
                                     if (calls == 3 || calls == 5)
                                         return false; // 2nd entry in; old entry back
                                     return QDir().rename(from, to);
                                 }));
        QVERIFY(package_swap_keeps_old_entries(work + "/old"));
        // A start that still cannot move it back keeps the copy.
        QCOMPARE(package_swap_recover(work + "/old", [](const QString &, const QString &) { return false; }),
                 PackageRecoveryKept);
        QCOMPARE(read_file(work + "/old/Upgrade_pack/K3720_upg.ini"), QByteArray("old"));
        // Once the move succeeds, the old package is whole again.
        QCOMPARE(MyZip::recover_unfinished(m_target), 1);
        QCOMPARE(read_file(m_target + "Upgrade_pack/K3720_upg.ini"), QByteArray("old"));
        QCOMPARE(tree(m_parent), QStringList({"Upgrade", "Upgrade/Upgrade_pack", "Upgrade/Upgrade_pack/K3720_upg.ini"}));
    }

    // The work directory of a process that still runs is not touched.
    void liveSwapIsLeftAlone()
    {
        const QString work = m_parent + "/.Upgrade.swap-TEST03";
        write_file(work + "/new/Upgrade_pack/K3720_upg.ini", "new");
        QLockFile lock(work + "/lock");
        QVERIFY(lock.tryLock(0));
        QCOMPARE(MyZip::recover_unfinished(m_target), 0);
        QVERIFY(QFile::exists(work + "/new/Upgrade_pack/K3720_upg.ini"));
        lock.unlock();
        QCOMPARE(MyZip::recover_unfinished(m_target), 1);
        QVERIFY(!QFile::exists(work));
    }

    // A crash in the middle of a swap leaves its work directory's lock file
    // behind, held by no living process (the path a real crash takes): while
    // the holder lives its swap is left alone; once it is killed the next
    // start takes the stale lock and rolls the swap back.
    void deadHoldersSwapIsRecovered()
    {
        const QStringList entries{"Upgrade_pack", "Upgrade_pack_2.4G"};
        for (const QString &e : entries)
            write_file(m_target + e + "/K3720_upg.ini", "old " + e.toUtf8());
        const QString work = m_parent + "/.Upgrade.swap-TEST05";
        for (const QString &e : entries)
            write_file(work + "/new/" + e + "/K3720_upg.ini", "new " + e.toUtf8());
        constexpr int kFirstEntryAside = 4;   // marks, sync, plan, first entry aside
        QVERIFY(!package_swap_in(work + "/new", m_target, work + "/old", PackageRename(),
                                 [](int step) { return step == kFirstEntryAside; }));
        QProcess holder;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kHoldLockEnv), work + "/lock");
        holder.setProcessEnvironment(env);
        holder.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(holder.waitForStarted(kChildGuardMs));
        while (!holder.canReadLine() && holder.waitForReadyRead(kChildGuardMs)) {
        }
        QCOMPARE(holder.readLine().trimmed(), QByteArray(kHoldingLine));
        QCOMPARE(MyZip::recover_unfinished(m_target), 0);
        QVERIFY(QFile::exists(work + "/old"));
        holder.kill();
        QVERIFY(holder.waitForFinished(kChildGuardMs));
        QVERIFY(QFile::exists(work + "/lock"));   // left behind by the dead holder
        QCOMPARE(MyZip::recover_unfinished(m_target), 1);
        QVERIFY(!QFile::exists(work));
        for (const QString &e : entries)
            QCOMPARE(read_file(m_target + e + "/K3720_upg.ini"), "old " + e.toUtf8());
    }

    // A start beside a run that empties the download directory leaves the
    // recovery to a later check instead of moving entries under it.
    void startRecoveryStaysOutOfAnEmptying()
    {
        const QString work = m_parent + "/.Upgrade.swap-TEST04";
        write_file(work + "/new/Upgrade_pack/K3720_upg.ini", "new");
        {
            UpgradeDirLock emptying(UpgradeDirLock::Exclusive, 0);
            QVERIFY(emptying.owns());
            QCOMPARE(MyZip::recover_unfinished_at_start(m_target), 0);
            QVERIFY(QFile::exists(work + "/new/Upgrade_pack/K3720_upg.ini"));
        }
        QCOMPARE(MyZip::recover_unfinished_at_start(m_target), 1);
        QVERIFY(!QFile::exists(work));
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
        QTest::addColumn<QString>("logged");
        // Writes half a package into its -d directory, then reports an error.
        QTest::newRow("tool error") << QByteArray("d=\"${3#-d}\"; /bin/mkdir -p \"$d/Upgrade_pack\"; "
                                                  "echo half > \"$d/Upgrade_pack/K3720_upg.ini\"; exit 3\n")
                                    << true << QString();
        // Never ends: stopped at the time limit (made short here).
        QTest::newRow("tool hangs") << QByteArray("d=\"${3#-d}\"; /bin/mkdir -p \"$d/Upgrade_pack\"; "
                                                  "echo half > \"$d/Upgrade_pack/K3720_upg.ini\"; "
                                                  "exec /bin/sleep 100000\n")
                                    << true << QString("unzip execution time out. Terminating...");
        QTest::newRow("tool missing") << QByteArray() << false << QString();
    }
    void failedToolLeavesNothing()
    {
        QFETCH(QByteArray, script);
        QFETCH(bool, toolOnPath);
        QFETCH(QString, logged);
        const QString good = package("V1", false);
        QVERIFY(!good.isEmpty());
        const QString bin = toolOnPath ? fake_tool_dir(m_dir.path() + "/fake", script)
                                       : m_dir.path() + "/empty-bin";
        QDir().mkpath(bin);
        qputenv("PATH", bin.toLocal8Bit());
        MyZip zip;
        zip.set_time_limit_ms(kShortToolLimitMs);
        if (!logged.isEmpty())
            QTest::ignoreMessage(QtDebugMsg, qPrintable(logged));
        QVERIFY(!zip.decompressFile(good, m_target));
        QCOMPARE(tree(m_parent), QStringList({"Upgrade"}));
    }

    // An archive whose directories unpack read-only: the installed package
    // is the owner's to write, so the next swap replaces it and removes it
    // whole, leaving nothing beside the target.
    void readOnlyDirectoriesAreReplaceable()
    {
        for (const QByteArray &version : {QByteArray("R1"), QByteArray("R2")}) {
            const QString src = m_dir.path() + "/ro_" + version;
            write_file(src + "/Upgrade_pack/K3720_upg.ini", "[upgrade]\nlist=" + version + "\n");
            write_file(src + "/Upgrade_pack/MCU/app.bin", version);
            const QFileDevice::Permissions readOnly = QFileDevice::ReadOwner | QFileDevice::ExeOwner
                | QFileDevice::ReadUser | QFileDevice::ExeUser;
            QVERIFY(QFile::setPermissions(src + "/Upgrade_pack/MCU", readOnly));
            QVERIFY(QFile::setPermissions(src + "/Upgrade_pack", readOnly));
            const QString zip = m_dir.path() + "/ro_" + version + ".zip";
            QFile::remove(zip);
            QVERIFY(make_zip(src, zip));
            package_tree_make_writable(src);
            MyZip unpacker;
            QVERIFY(unpacker.decompressFile(zip, m_target));
            QCOMPARE(read_file(m_target + "/Upgrade_pack/MCU/app.bin"), version);
            for (const QString &dir : {QString("/Upgrade_pack"), QString("/Upgrade_pack/MCU")})
                QVERIFY2(QFileInfo(m_target + dir).permissions() & QFileDevice::WriteOwner, qPrintable(dir));
            QCOMPARE(tree(m_parent).filter(QRegularExpression("^\\.")), QStringList());
        }
    }

    // A slow archive tool (a USB stick, a virus scanner, a busy laptop) is
    // waited for: the package is unpacked whole.
    void slowToolIsWaitedFor()
    {
        const QString good = package("V5", false);
        QVERIFY(!good.isEmpty());
        const QString bin = fake_tool_dir(m_dir.path() + "/fake-slow",
                                          "/bin/sleep " + QByteArray::number(kSlowToolSecs)
                                              + "; exec /usr/bin/unzip \"$@\"\n");
        qputenv("PATH", bin.toLocal8Bit());
        MyZip zip;
        QVERIFY(zip.decompressFile(good, m_target));
        QCOMPARE(read_file(m_target + "/Upgrade_pack/K3720_upg.ini"), QByteArray("[upgrade]\nlist=V5\n"));
    }

    // The tool's time limit: at least a minute, more for a bigger package.
    void toolLimitGrowsWithTheArchive_data()
    {
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<qint64>("atLeastMs");
        QTest::newRow("empty") << quint64(0) << qint64(60000);
        QTest::newRow("one byte") << quint64(1) << qint64(60000);
        QTest::newRow("40 MiB") << quint64(40) * 1024 * 1024 << qint64(60000 + 40 * 1000);
        QTest::newRow("largest package") << kZipMaxUncompressedBytes << qint64(60000 + 512 * 1000);
    }
    void toolLimitGrowsWithTheArchive()
    {
        QFETCH(quint64, bytes);
        QFETCH(qint64, atLeastMs);
        const qint64 limit = MyZip::unpack_time_limit_ms(bytes);
        QVERIFY2(limit >= atLeastMs, qPrintable(QString::number(limit)));
        QVERIFY(MyZip::unpack_time_limit_ms(bytes + 1024 * 1024) > limit);
    }

    // An owner that aborts (a closing card's client) does not wait for the
    // tool's time limit: the tool is stopped at once and nothing is moved.
    void abortStopsTheTool()
    {
        const QString good = package("V4", false);
        QVERIFY(!good.isEmpty());
        // Still running two seconds on, it leaves a mark: the wait's own
        // time limit (about three seconds) would let it.
        const QString late = m_dir.path() + "/tool-still-running";
        const QString bin = fake_tool_dir(m_dir.path() + "/fake-abort",
                                          "/bin/sleep 2; : > '" + late.toLocal8Bit() + "'; exec /bin/sleep 60\n");
        qputenv("PATH", bin.toLocal8Bit());
        std::atomic<bool> abort{false};
        MyZip zip;
        zip.set_abort_flag(&abort);
        QTimer::singleShot(100, [&abort] { abort = true; });
        QTest::ignoreMessage(QtDebugMsg, "unzip stopped: unpack aborted");
        QVERIFY(!zip.decompressFile(good, m_target));
        QCOMPARE(tree(m_parent), QStringList({"Upgrade"}));
        QTest::qWait(2500);
        QVERIFY(!QFile::exists(late));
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

    // Every cut-off or bit-flipped copy of an archive is read within bounds;
    // an entry read from a flipped copy lies inside it.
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
            QString why;
            if (!zip_read_entries(damaged, entries, &why))
                continue;   // refused: nothing of it is used
            // Read: every entry starts with a whole local header inside the file.
            for (const ZipEntryInfo &e : entries) {
                QVERIFY2(e.localHeaderOffset >= 0 && e.localHeaderOffset + 30 <= flipped.size(),
                         qPrintable(QString("byte %1 flipped: %2 at %3").arg(at).arg(e.name).arg(e.localHeaderOffset)));
            }
        }
    }

    // Every name an entry can be extracted under is judged: the central
    // name, the Unicode path fields (central and local) and the local name.
    void judgesEveryName_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<bool>("safe");
        QTest::addColumn<QString>("named");
        const QByteArray ok = "Upgrade_pack/K3720_upg.ini";
        QTest::newRow("plain") << rawZip({{ok, {}, {}, {}}}) << true << QString();
        QTest::newRow("safe unicode path") << rawZip({{ok, unicodePath("Upgrade_pack/\xC3\xA9.ini"), {}, {}}})
                                           << true << QString();
        QTest::newRow("unicode path climbs") << rawZip({{ok, unicodePath("../../evil.ini"), {}, {}}}) << false
                                             << "../../evil.ini";
        QTest::newRow("unicode path absolute") << rawZip({{ok, unicodePath("/etc/evil"), {}, {}}}) << false
                                               << "/etc/evil";
        QTest::newRow("local unicode path climbs") << rawZip({{ok, {}, unicodePath("..\\evil.ini"), {}}}) << false
                                                   << "..\\evil.ini";
        QTest::newRow("local name climbs") << rawZip({{ok, {}, {}, "../evil.ini"}}) << false << "../evil.ini";
        QTest::newRow("second entry climbs")
            << rawZip({{ok, {}, {}, {}}, {"Upgrade_pack/b", unicodePath("C:/evil"), {}, {}}}) << false << "C:/evil";
        // A field that claims more than the extra area holds ends the walk.
        QTest::newRow("cut field") << rawZip({{ok, le16(0x7075) + le16(200) + "x", {}, {}}}) << true << QString();
    }
    void judgesEveryName()
    {
        QFETCH(QByteArray, archive);
        QFETCH(bool, safe);
        QFETCH(QString, named);
        const QString path = m_dir.path() + "/names.zip";
        write_file(path, archive);
        QString why;
        QCOMPARE(zip_archive_is_safe(path, &why), safe);
        if (!safe)
            QVERIFY2(why.contains(named), qPrintable(why));
    }

    // Offsets from the archive near the top of the range are refused
    // without overflowing the bounds arithmetic (UBSan watches this).
    void hugeOffsetsRefused_data()
    {
        QTest::addColumn<quint64>("offset");
        QTest::addColumn<quint64>("size");
        QTest::newRow("offset near the signed top") << quint64(0x7FFFFFFFFFFFFFF0ull) << quint64(0x100);
        QTest::newRow("offset above the signed top") << quint64(0xFFFFFFFFFFFFFFF0ull) << quint64(0x100);
        QTest::newRow("size near the top") << quint64(0) << quint64(0x7FFFFFFFFFFFFFFFull);
        QTest::newRow("both large") << quint64(0x4000000000000000ull) << quint64(0x3FFFFFFFFFFFFFFFull);
    }
    void hugeOffsetsRefused()
    {
        QFETCH(quint64, offset);
        QFETCH(quint64, size);
        const QString path = m_dir.path() + "/huge.zip";
        write_file(path, zip64Pointing(offset, size));
        QString why;
        QVERIFY(!zip_archive_is_safe(path, &why));
        QCOMPARE(why, QString("central directory out of range"));
    }

    // Archives that would take memory or disk beyond any real package are
    // refused while the central directory is read, before anything is
    // unpacked or collected; so is any archive once the check is aborted.
    void limitsRefuseBeforeUnpacking_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<bool>("aborted");
        QTest::addColumn<QString>("reason");
        QList<RawEntry> many;
        for (quint64 i = 0; i <= kZipMaxEntries; ++i)
            many << RawEntry{"Upgrade_pack/" + QByteArray::number(quint64(i)), {}, {}, {}};
        QTest::newRow("one entry too many") << rawZip(many) << false << "too many entries";
        QList<RawEntry> longNames;
        const QByteArray longName = "Upgrade_pack/" + QByteArray(60000, 'n');
        for (int i = 0; i * 60000 <= kZipMaxNameBytes; ++i)
            longNames << RawEntry{"Upgrade_pack/" + QByteArray::number(i), unicodePath(longName), {}, {}};
        QTest::newRow("names beyond their budget") << rawZip(longNames) << false << "names too long";
        QTest::newRow("one entry unpacks too large")
            << rawZip({{"Upgrade_pack/a", {}, {}, {}, quint32(kZipMaxUncompressedBytes + 1)}}) << false
            << "unpacked size too large";
        QList<RawEntry> sum;
        for (int i = 0; i < 3; ++i)
            sum << RawEntry{"Upgrade_pack/" + QByteArray::number(i), {}, {}, {}, quint32(kZipMaxUncompressedBytes / 2)};
        QTest::newRow("entries add up too large") << rawZip(sum) << false << "unpacked size too large";
        QTest::newRow("ZIP64 size too large")
            << rawZip({{"Upgrade_pack/a", le16(0x0001) + le16(8) + le64(8ull << 30), {}, {}, 0xFFFFFFFFu}})
            << false << "unpacked size too large";
        QTest::newRow("aborted") << rawZip({{"Upgrade_pack/a", {}, {}, {}}}) << true << "aborted";
    }
    void limitsRefuseBeforeUnpacking()
    {
        QFETCH(QByteArray, archive);
        QFETCH(bool, aborted);
        QFETCH(QString, reason);
        const QString path = m_dir.path() + "/limits.zip";
        write_file(path, archive);
        const std::atomic<bool> abort{aborted};
        QString why;
        QVERIFY(!zip_archive_is_safe(path, &why, &abort));
        QVERIFY2(why.contains(reason), qPrintable(why));
        MyZip zip;
        zip.set_abort_flag(&abort);
        QVERIFY(!zip.decompressFile(path, m_target));
        QCOMPARE(tree(m_parent), QStringList({"Upgrade"}));
    }

    // The limits leave room for a real package.
    void limitsAdmitARealPackage()
    {
        QList<RawEntry> entries;
        for (int i = 0; i < 3000; ++i)
            entries << RawEntry{"Upgrade_pack/MASTER_HEADSET/H1/AVD/image" + QByteArray::number(i) + ".spihex",
                                unicodePath("Upgrade_pack/MASTER_HEADSET/H1/AVD/image" + QByteArray::number(i)
                                            + ".spihex"),
                                {}, {}, 64 * 1024};
        const QString path = m_dir.path() + "/real.zip";
        write_file(path, rawZip(entries));
        QString why;
        QVERIFY2(zip_archive_is_safe(path, &why), qPrintable(why));
    }

    void garbageArchive()
    {
        write_file(m_dir.path() + "/garbage.zip", "this is not a zip archive at all");
        MyZip zip;
        QVERIFY(!zip.decompressFile(m_dir.path() + "/garbage.zip", m_target));
        QCOMPARE(tree(m_parent), QStringList({"Upgrade"}));
    }
};

// Run as the lock holder of deadHoldersSwapIsRecovered (kHoldLockEnv names
// the lock file): takes the lock, says so, and waits to be killed.
int hold_lock_until_killed(const QString &path)
{
    QLockFile lock(path);
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0))
        return 1;
    std::printf("%s\n", kHoldingLine);
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

int main(int argc, char *argv[])
{
    const QByteArray hold = qgetenv(kHoldLockEnv);
    if (!hold.isEmpty())
        return hold_lock_until_killed(QFile::decodeName(hold));
    QCoreApplication app(argc, argv);
    TestMyZip test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_myzip.moc"
