// The encoded settings store and the Base64 file codec.
#include <QtTest>

#include <QLockFile>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "app/filecodebase64.h"
#include "app/settingmanage.h"

namespace {
// The Chinese note checks that non-ASCII text survives a round trip; RUSNet is left out so that a
// missing key can be tested.
const QString kIni = QString::fromUtf8(
    "[Config]\n"
    "Net=2\n"
    "Language=1\n"
    "LocalUpgrade=0\n"
    "OverseasNet=http://127.0.0.1:8080\n"
    "Note=中文说明\n"
    "[Version]\n"
    "V=1.0.3\n");

// Keys that must all read invalid when no usable file exists; several of them are absent from kIni
// as well.
const QStringList kKeys{QStringLiteral("Config/Net"),        QStringLiteral("Config/TestNet"),
                        QStringLiteral("Config/InlandNet"),  QStringLiteral("Config/OverseasNet"),
                        QStringLiteral("Config/RUSNet"),     QStringLiteral("Config/LocalUpgrade"),
                        QStringLiteral("Config/Language"),   QStringLiteral("Config/MS_Func"),
                        QStringLiteral("Config/Logo"),       QStringLiteral("Version/V"),
                        QStringLiteral("Config/ShowCountryCode"), QStringLiteral("Config/ShowComName"),
                        QStringLiteral("Config/SetCountryCode"),  QStringLiteral("Config/CountryCode")};

// A missing file and an empty one both give an empty array, so the tests pair this with
// QFile::exists where the difference matters.
QByteArray file_bytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates missing parent directories, so writing the encoded file also creates the settings
// directory.
void write_bytes(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data);
}
} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

private:
    // A fresh directory for each test; the store is pointed at it through BREVANT_APP_DIR.
    std::unique_ptr<QTemporaryDir> m_appDir;

    // rel starts with '/'.
    QString appPath(const QString &rel) const { return m_appDir->path() + rel; }

private slots:
    void init()
    {
        m_appDir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_appDir->isValid());
        // Must be set before the first SettingManage call, since the paths test shows the store's
        // paths follow this directory.
        qputenv("BREVANT_APP_DIR", m_appDir->path().toLocal8Bit());
    }

    void cleanup()
    {
        // The store is dropped first, so its write-back runs while the directory still exists and
        // the variable still points at it.
        SettingManage::destroy_instance();
        qunsetenv("BREVANT_APP_DIR");
        m_appDir.reset();
    }

    void paths()
    {
        // The working copy's name holds the pid, so two processes never write the same working
        // copy.
        QCOMPARE(SettingManage::encoded_file_path(), appPath(QStringLiteral("/settings/azM3NDAuaW5p")));
        // The working copy is this process's own, never one shared name.
        QCOMPARE(SettingManage::working_copy_path(),
                 appPath(QStringLiteral("/settings/tmp-%1").arg(QCoreApplication::applicationPid())));
    }

    void withoutUsableFileEverythingIsInvalid_data()
    {
        QTest::addColumn<bool>("makeDir");
        QTest::addColumn<bool>("makeFile");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("no settings directory") << false << false << QByteArray();
        QTest::newRow("no encoded file") << true << false << QByteArray();
        QTest::newRow("empty encoded file") << true << true << QByteArray();
        QTest::newRow("not Base64") << true << true << QByteArray("[Config]\nNet=2\n");
        QTest::newRow("broken padding") << true << true << QByteArray("W0NvbmZp=Z10K");
    }

    // Five rows: no directory, no file, an empty file, plain text, and Base64 whose padding sits
    // in the middle.
    void withoutUsableFileEverythingIsInvalid()
    {
        QFETCH(bool, makeDir);
        QFETCH(bool, makeFile);
        QFETCH(QByteArray, content);
        if (makeDir)
            QVERIFY(QDir().mkpath(appPath(QStringLiteral("/settings"))));
        if (makeFile)
            write_bytes(SettingManage::encoded_file_path(), content);

        SettingManage *store = SettingManage::get_instance();
        QVERIFY(!SettingManage::isInited());
        for (const QString &key : kKeys)
            QVERIFY2(!store->settings_get(key).isValid(), qPrintable(key));
        // An invalid value reads as 0 or as an empty string.
        QCOMPARE(store->settings_get(QStringLiteral("Config/Net")).toInt(), 0);
        QCOMPARE(store->settings_get(QStringLiteral("Config/TestNet")).toString(), QString());

        store->settings_set(QStringLiteral("Config/Language"), 2);
        // A set on a store without a file is dropped, not kept in memory.
        QVERIFY(!store->settings_get(QStringLiteral("Config/Language")).isValid());

        SettingManage::destroy_instance();
        // The file is left exactly as it was, and nothing plain stays behind.
        QCOMPARE(QFile::exists(SettingManage::encoded_file_path()), makeFile);
        QCOMPARE(file_bytes(SettingManage::encoded_file_path()), content);
        QVERIFY(!QFile::exists(SettingManage::working_copy_path()));
        QCOMPARE(QDir(appPath(QStringLiteral("/settings"))).exists(), makeDir);
    }

    void decodesReadsWritesAndReencodes()
    {
        QVERIFY(SettingManage::write_encoded_settings(kIni));
        const QByteArray encoded = file_bytes(SettingManage::encoded_file_path());
        // The encoded file is the UTF-8 text as one Base64 line, no line break.
        QCOMPARE(encoded, kIni.toUtf8().toBase64());

        SettingManage *store = SettingManage::get_instance();
        QVERIFY(SettingManage::isInited());
        QCOMPARE(store->settings_get(QStringLiteral("Config/Net")).toInt(), 2);
        QCOMPARE(store->settings_get(QStringLiteral("Config/Language")).toInt(), 1);
        QCOMPARE(store->settings_get(QStringLiteral("Config/OverseasNet")).toString(),
                 QStringLiteral("http://127.0.0.1:8080"));
        QCOMPARE(store->settings_get(QStringLiteral("Config/Note")).toString(), QString::fromUtf8("中文说明"));
        QCOMPARE(store->settings_get(QStringLiteral("Version/V")).toString(), QStringLiteral("1.0.3"));
        QVERIFY(!store->settings_get(QStringLiteral("Config/RUSNet")).isValid());
        // While the store is open the working copy is the plain INI text.
        QVERIFY(file_bytes(SettingManage::working_copy_path()).contains("Net=2"));

        store->settings_set(QStringLiteral("Config/Language"), 2);
        QCOMPARE(store->settings_get(QStringLiteral("Config/Language")).toInt(), 2);

        // Dropping the store writes the change back, encoded, and removes the plain working copy.
        SettingManage::destroy_instance();
        QVERIFY(!SettingManage::isInited());
        QVERIFY(!QFile::exists(SettingManage::working_copy_path()));
        const QByteArray reencoded = file_bytes(SettingManage::encoded_file_path());
        QVERIFY(!reencoded.contains('\n'));
        QVERIFY(FileCodeBase64::is_valid_base64(reencoded));
        const QString text = SettingManage::read_encoded_settings();
        QVERIFY(text.contains(QStringLiteral("Language=2")));
        QVERIFY(text.contains(QStringLiteral("Net=2")));
        QVERIFY(text.contains(QString::fromUtf8("中文说明")));

        // A new store reads the rewritten file, so the change persists.
        QCOMPARE(SettingManage::get_instance()->settings_get(QStringLiteral("Config/Language")).toInt(), 2);
        QCOMPARE(SettingManage::get_instance()->settings_get(QStringLiteral("Version/V")).toString(),
                 QStringLiteral("1.0.3"));
    }

    // Encoders such as base64(1) wrap their output; the store reads such a
    // file, leaves it as it is while nothing changes, and writes a change
    // back in one line.
    void wrappedFileIsRead()
    {
        QByteArray wrapped = kIni.toUtf8().toBase64();
        // After each insert the string grows by one, so a step of 77 puts a break after every 76
        // characters: positions 76, 153, 230 and so on.
        for (int i = 76; i < wrapped.size(); i += 77)
            wrapped.insert(i, '\n');
        wrapped.append('\n');
        write_bytes(SettingManage::encoded_file_path(), wrapped);
        // More than one break proves the text was long enough to be wrapped.
        QVERIFY(wrapped.count('\n') > 1);
        QCOMPARE(SettingManage::get_instance()->settings_get(QStringLiteral("Config/Net")).toInt(), 2);
        SettingManage::destroy_instance();
        // Unchanged, the wrapped file is left byte for byte.
        QCOMPARE(file_bytes(SettingManage::encoded_file_path()), wrapped);

        SettingManage::get_instance()->settings_set(QStringLiteral("Config/Language"), 1);
        SettingManage::destroy_instance();
        const QByteArray rewritten = file_bytes(SettingManage::encoded_file_path());
        // A change is written back as a single line.
        QVERIFY(!rewritten.contains('\n'));
        QVERIFY(SettingManage::read_encoded_settings().contains(QStringLiteral("Net=2")));
    }

    // What another process (the program beside a command-line run) does to
    // the encoded file while this store is open. The store writes back only
    // the keys it set, over the file as it is at that moment.
    void writeBackMergesWithAnotherWriter_data()
    {
        QTest::addColumn<bool>("setHere");
        // Empty otherText removes the file instead of writing it.
        QTest::addColumn<QString>("otherText"); // written meanwhile; empty: the file is removed
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("absent");
        const QString other = QStringLiteral("[Config]\nNet=1\nInlandNet=http://10.0.0.1:81\nLanguage=0\n");
        QTest::newRow("nothing set: the other writer's file stays")
            << false << other << QStringList{"Net=1", "InlandNet=http://10.0.0.1:81", "Language=0"}
            << QStringList{"OverseasNet"};
        QTest::newRow("a set key joins the other writer's keys")
            << true << other << QStringList{"Net=1", "InlandNet=http://10.0.0.1:81", "Language=2"}
            << QStringList{"Language=0", "OverseasNet"};
        QTest::newRow("file removed meanwhile: what was read is the base")
            << true << QString() << QStringList{"Net=2", "OverseasNet=http://127.0.0.1:8080", "Language=2", "V=1.0.3"}
            << QStringList{};
    }
    void writeBackMergesWithAnotherWriter()
    {
        QFETCH(bool, setHere);
        QFETCH(QString, otherText);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, absent);
        QVERIFY(SettingManage::write_encoded_settings(kIni));
        SettingManage *store = SettingManage::get_instance();
        QCOMPARE(store->settings_get(QStringLiteral("Config/Language")).toInt(), 1);
        if (setHere)
            store->settings_set(QStringLiteral("Config/Language"), 2);
        if (otherText.isEmpty())
            QVERIFY(QFile::remove(SettingManage::encoded_file_path()));
        else
            write_bytes(SettingManage::encoded_file_path(), otherText.toUtf8().toBase64());
        // Taken after the other writer, so the comparison shows that an untouched store does not
        // overwrite that writer's file.
        const QByteArray before = file_bytes(SettingManage::encoded_file_path());

        SettingManage::destroy_instance();
        if (!setHere)
            QCOMPARE(file_bytes(SettingManage::encoded_file_path()), before);
        const QString text = SettingManage::read_encoded_settings();
        for (const QString &line : expected)
            QVERIFY2(text.contains(line), qPrintable(line + " missing in:\n" + text));
        for (const QString &line : absent)
            QVERIFY2(!text.contains(line), qPrintable(line + " left in:\n" + text));
        // Nothing of the merge is left beside the file.
        QCOMPARE(QDir(appPath(QStringLiteral("/settings"))).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("azM3NDAuaW5p")});
    }

    // The editor's save (a whole-file encode) waits for the settings lock
    // that a store's write-back holds, a bounded time.
    void encodeWaitsForTheSettingsLock()
    {
        QVERIFY(SettingManage::write_encoded_settings(kIni));
        const QByteArray before = file_bytes(SettingManage::encoded_file_path());
        const QString plain = appPath(QStringLiteral("/plain.ini"));
        write_bytes(plain, "[Config]\nNet=3\n");
        QLockFile held(SettingManage::lock_file_path());
        // tryLock(0) takes the lock without waiting; while it is held the encode must fail and
        // leave the file as it was.
        QVERIFY(held.tryLock(0));
        FileCodeBase64 codec;
        QVERIFY(!codec.file_encode(plain, SettingManage::encoded_file_path()));
        QCOMPARE(file_bytes(SettingManage::encoded_file_path()), before);
        held.unlock();
        // Once unlocked, the same encode succeeds and the file decodes to exactly the plain text.
        QVERIFY(codec.file_encode(plain, SettingManage::encoded_file_path()));
        QCOMPARE(SettingManage::read_encoded_settings(), QStringLiteral("[Config]\nNet=3\n"));
    }

    // The settings hold the server addresses: plain or encoded, no other
    // user may read them.
    void settingsFilesArePrivate()
    {
        QVERIFY(SettingManage::write_encoded_settings(kIni));
        // Group and other bits only; the owner's bits are not checked here.
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
            | QFileDevice::ReadOther | QFileDevice::WriteOther;
        QCOMPARE(QFileInfo(SettingManage::encoded_file_path()).permissions() & others, QFileDevice::Permissions());
        SettingManage::get_instance()->settings_set(QStringLiteral("Config/Language"), 2);
        // The working copy is checked while the store is open, and the encoded file again after
        // write-back.
        QCOMPARE(QFileInfo(SettingManage::working_copy_path()).permissions() & others, QFileDevice::Permissions());
        SettingManage::destroy_instance();
        QCOMPARE(QFileInfo(SettingManage::encoded_file_path()).permissions() & others, QFileDevice::Permissions());
    }

    void staleWorkingCopyDoesNotBecomeSettings()
    {
        // A working copy left at this process's path is not read as settings, and dropping the
        // store does not turn it into an encoded file.
        write_bytes(SettingManage::working_copy_path(), "[Config]\nNet=3\n");
        SettingManage *store = SettingManage::get_instance();
        QVERIFY(!store->settings_get(QStringLiteral("Config/Net")).isValid());
        SettingManage::destroy_instance();
        QVERIFY(!QFile::exists(SettingManage::encoded_file_path()));
    }

    void workingCopyPermission()
    {
        QVERIFY(SettingManage::write_encoded_settings(kIni));
        SettingManage *store = SettingManage::get_instance();
        const auto perms = QFile::ReadOwner | QFile::WriteOwner;
        store->set_settings_file_permission(int(perms));
        // Masking with ReadOther as well checks both that the owner bits are set and that reading
        // by others was not added.
        QCOMPARE(QFileInfo(SettingManage::working_copy_path()).permissions() & (perms | QFile::ReadOther),
                 perms);
    }

    void codecRoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("ini") << kIni;
        // One byte needs two padding characters; two bytes need one.
        QTest::newRow("one byte") << QStringLiteral("x");
        QTest::newRow("two bytes") << QStringLiteral("xy");
        QTest::newRow("chinese") << QString::fromUtf8("[Config]\nName=新宋体\n");
    }

    void codecRoundTrip()
    {
        QFETCH(QString, text);
        const QString plain = appPath(QStringLiteral("/plain.ini"));
        const QString coded = appPath(QStringLiteral("/coded"));
        const QString back = appPath(QStringLiteral("/back.ini"));
        write_bytes(plain, text.toUtf8());
        FileCodeBase64 codec;
        QVERIFY(codec.file_encode(plain, coded));
        QCOMPARE(file_bytes(coded), text.toUtf8().toBase64());
        QVERIFY(codec.file_decode(coded, back));
        QCOMPARE(QString::fromUtf8(file_bytes(back)), text);
    }

    void codecWritesNothingWithoutSource()
    {
        FileCodeBase64 codec;
        const QString missing = appPath(QStringLiteral("/missing"));
        const QString empty = appPath(QStringLiteral("/empty"));
        const QString dst = appPath(QStringLiteral("/dst"));
        write_bytes(empty, QByteArray());
        // A missing or empty source fails both ways and creates no destination.
        QVERIFY(!codec.file_encode(missing, dst));
        QVERIFY(!codec.file_encode(empty, dst));
        QVERIFY(!codec.file_decode(missing, dst));
        QVERIFY(!codec.file_decode(empty, dst));
        QVERIFY(!QFile::exists(dst));
    }

    void base64Validation_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << QByteArray("W0NvbmZpZ10K") << true;
        QTest::newRow("one pad") << QByteArray("eHk=") << true;
        QTest::newRow("two pads") << QByteArray("eA==") << true;
        QTest::newRow("trailing line break") << QByteArray("eA==\n") << true;
        // Line breaks, CR LF included, are skipped; padding only at the end and whole groups of
        // four are accepted.
        QTest::newRow("wrapped lines") << QByteArray("W0Nv\r\nbmZp\nZ10K\n") << true;
        QTest::newRow("three pads") << QByteArray("e===") << false;
        QTest::newRow("pad inside") << QByteArray("eA==eA==") << false;
        QTest::newRow("not a quad") << QByteArray("eHk") << false;
        QTest::newRow("foreign char") << QByteArray("eH-=") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }

    void base64Validation()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QCOMPARE(FileCodeBase64::is_valid_base64(text), valid);
    }

    // Readers and writers on several threads while another thread keeps
    // dropping and rebuilding the store (as the editor's close does).
    void concurrentAccess()
    {
        QVERIFY(SettingManage::write_encoded_settings(kIni));
        // Three workers of 150 rounds each, against 15 rebuilds of the store.
        constexpr int kWorkers = 3;
        constexpr int kRounds = 150;
        constexpr int kRebuilds = 15;
        std::atomic<bool> badRead{false};
        std::vector<std::thread> threads;
        for (int w = 0; w < kWorkers; ++w) {
            threads.emplace_back([w, &badRead] {
                for (int i = 0; i < kRounds; ++i) {
                    SettingManage *s = SettingManage::get_instance();
                    s->settings_set(QStringLiteral("Config/Language"), (w + i) % 3);
                    const QVariant net = s->settings_get(QStringLiteral("Config/Net"));
                    // An invalid read is tolerated; a valid one must always be 2, since no thread
                    // sets Net.
                    if (net.isValid() && net.toInt() != 2)
                        badRead = true;
                }
            });
        }
        threads.emplace_back([] {
            for (int i = 0; i < kRebuilds; ++i) {
                SettingManage::destroy_instance();
                SettingManage::get_instance();
            }
        });
        for (auto &t : threads)
            t.join();
        QVERIFY(!badRead);
        SettingManage::destroy_instance();
        const QString text = SettingManage::read_encoded_settings();
        QVERIFY(text.contains(QStringLiteral("Net=2")));
        QVERIFY(text.contains(QStringLiteral("V=1.0.3")));
        const int language = SettingManage::get_instance()->settings_get(QStringLiteral("Config/Language")).toInt();
        // Every worker writes (w + i) % 3, so whichever write lands last, the value read back is
        // 0, 1 or 2.
        QVERIFY(language >= 0 && language <= 2);
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
