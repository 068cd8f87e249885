// Where the program keeps its files: the choice between BREVANT_APP_DIR, its
// own directory and the per-user data location, and the first-start copy of
// the installed defaults.
#include <QtTest>

#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/appdir.h"

namespace {
const char kOverrideEnv[] = "BREVANT_APP_DIR";
const char kSettingsRel[] = "settings/azM3NDAuaW5p";

// Makes the parent directories first, so a test can write deep paths inside a fresh temporary
// root. It returns true only when the open succeeded and every byte was written; empty data writes
// a zero-length file and still returns true.
bool write_file(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A missing or unopenable file reads as an empty array, so a comparison against a copy that was
// never made fails instead of crashing.
QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Puts BREVANT_APP_DIR back as it was.
class OverrideGuard
{
public:
    // Keeps both whether the variable was set and its value, because a variable set to an empty
    // value and an unset one must be put back in different ways.
    OverrideGuard() : m_had(qEnvironmentVariableIsSet(kOverrideEnv)), m_value(qgetenv(kOverrideEnv)) {}
    ~OverrideGuard()
    {
        // Runs on scope exit, including when a failing QCOMPARE returns early from the test, so
        // later tests see the environment they started with.
        if (m_had)
            qputenv(kOverrideEnv, m_value);
        else
            qunsetenv(kOverrideEnv);
    }

private:
    bool m_had;
    QByteArray m_value;
};
} // namespace

// Lets the enum travel through QTest data columns, which choice_data needs for its expected
// column.
Q_DECLARE_METATYPE(EM_APPDIR_SOURCE_t)

class TestAppDir : public QObject
{
    Q_OBJECT
private slots:
    // Each row is the facts appdir_choose sees and the source it must pick. A non-empty override
    // wins on every platform. On a per-user platform the program directory is kept only when it is
    // writable and not an installed layout; otherwise the user data directory is used, unless that
    // is empty, which falls back to the program directory. Where per_user_platform is false, the
    // program directory is chosen even when it is installed or not writable.
    void choice_data()
    {
        QTest::addColumn<QString>("overrideDir");
        QTest::addColumn<bool>("perUserPlatform");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("userDir");
        QTest::addColumn<EM_APPDIR_SOURCE_t>("expected");
        const QString user = QStringLiteral("/home/u/.local/share/BrevantSE_Headset_Upgrade");
        const QString none;
        QTest::newRow("linux build tree") << none << true << true << false << user << AppDirProgram;
        QTest::newRow("linux not writable") << none << true << false << false << user << AppDirUserData;
        QTest::newRow("linux installed") << none << true << false << true << user << AppDirUserData;
        QTest::newRow("linux installed, run as root") << none << true << true << true << user << AppDirUserData;
        QTest::newRow("linux no home") << none << true << false << true << none << AppDirProgram;
        QTest::newRow("override on linux installed") << QStringLiteral("/srv/app") << true << false << true << user
                                                     << AppDirOverride;
        QTest::newRow("override elsewhere") << QStringLiteral("/srv/app") << false << true << false << none
                                           << AppDirOverride;
        QTest::newRow("windows/macOS not writable") << none << false << false << false << none << AppDirProgram;
        QTest::newRow("windows/macOS installed") << none << false << false << true << user << AppDirProgram;
    }

    // Besides the choice, checks that appdir_path_for maps each source to its matching fact, so
    // the chosen source and the returned path cannot disagree.
    void choice()
    {
        QFETCH(QString, overrideDir);
        QFETCH(bool, perUserPlatform);
        QFETCH(bool, writable);
        QFETCH(bool, installed);
        QFETCH(QString, userDir);
        QFETCH(EM_APPDIR_SOURCE_t, expected);
        // Value-initialised, so any fact a row does not set starts empty or false.
        st_appdir_facts facts{};
        facts.override_dir = overrideDir;
        facts.program_dir = QStringLiteral("/opt/prog/bin");
        facts.program_dir_writable = writable;
        facts.installed = installed;
        facts.per_user_platform = perUserPlatform;
        facts.user_data_dir = userDir;
        QCOMPARE(appdir_choose(facts), expected);

        const QString path = appdir_path_for(facts, expected);
        switch (expected) {
        case AppDirOverride:
            QCOMPARE(path, overrideDir);
            break;
        case AppDirProgram:
            QCOMPARE(path, facts.program_dir);
            break;
        case AppDirUserData:
            QCOMPARE(path, userDir);
            break;
        }
    }

    // The per-user directory is the program's Qt application-data location,
    // whichever of the two programs asks.
    void userDirIsTheProgramsAppDataLocation()
    {
        // Saves the process-wide application name, which the test changes twice; it is put back
        // before any check, so a failing check cannot leak the change into later tests.
        const QString before = QCoreApplication::applicationName();
        QCoreApplication::setApplicationName(QStringLiteral("BrevantSE_Headset_Upgrade"));
        // The expected location is taken under one program's name; the other program's name is
        // then set, to show that appdir_user_data_dir does not follow whichever name is current.
        const QString expected = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        QCoreApplication::setApplicationName(QStringLiteral("brevantse-upgrade"));
        const QString fromTool = appdir_user_data_dir();
        QCoreApplication::setApplicationName(before);
        QVERIFY(!expected.isEmpty());
        QCOMPARE(fromTool, expected);
    }

    // The same bin directory counts as installed only once the data directory under the sibling
    // share directory exists. The decision rests on the layout beside the program, not on the bin
    // path itself.
    void installedLayoutIsRecognised()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString bin = root.path() + QStringLiteral("/usr/bin");
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(!appdir_is_installed(bin));
        const QString data = root.path() + QStringLiteral("/usr/share/brevantse-headset-upgrade");
        QVERIFY(QDir().mkpath(data));
        QVERIFY(appdir_is_installed(bin));
        QCOMPARE(appdir_installed_data_dir(bin), data);
        // A build tree has no such directory beside it.
        QVERIFY(!appdir_is_installed(QCoreApplication::applicationDirPath()));
    }

    // Seeds from a defaults tree holding the settings file and one font, then goes through three
    // starts: a fresh copy, a start after the user edited the settings and deleted the font, and a
    // start after the settings copy was left empty.
    void firstStartCopiesDefaultsAndKeepsEditedFiles()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString defaults = root.path() + QStringLiteral("/share");
        const QString user = root.path() + QStringLiteral("/home/.local/share/app");
        const QString defaultSettings = defaults + QLatin1Char('/') + QLatin1String(kSettingsRel);
        const QString userSettings = user + QLatin1Char('/') + QLatin1String(kSettingsRel);
        QVERIFY(write_file(defaultSettings, "W0NvbmZpZ10KTGFuZ3VhZ2U9MAo="));
        QVERIFY(write_file(defaults + QStringLiteral("/Font/extra.ttf"), "font"));
        // Installed files are read-only for the user.
        QVERIFY(QFile::setPermissions(defaultSettings, QFileDevice::ReadOwner | QFileDevice::ReadGroup
                                                           | QFileDevice::ReadOther));

        // The source is read-only, so the owner-writable checks below show that seeding does not
        // carry the installed permissions over to the copy.
        QVERIFY(appdir_seed_user_data(user, defaults));
        QCOMPARE(read_file(userSettings), read_file(defaultSettings));
        QCOMPARE(read_file(user + QStringLiteral("/Font/extra.ttf")), QByteArray("font"));
        // The copy can be written back by the settings store, and no other
        // user can read it or look into the directory.
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        QVERIFY(QFileInfo(userSettings).permissions() & QFileDevice::WriteOwner);
        QCOMPARE(QFileInfo(userSettings).permissions() & others, QFileDevice::Permissions());
        QCOMPARE(QFileInfo(user).permissions() & others, QFileDevice::Permissions());
        // Owner execute must survive the tightening, or the user could no longer reach files
        // inside the directory.
        QVERIFY(QFileInfo(user).permissions() & QFileDevice::ExeOwner);
        // Nothing but the copies is left behind.
        QCOMPARE(QDir(user + QStringLiteral("/settings")).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("azM3NDAuaW5p")});

        // The user edits the settings and loses the font: the next start
        // restores the font and keeps the edit.
        QVERIFY(write_file(userSettings, "edited"));
        // Together with the edit above, shows that seeding restores only missing files and never
        // overwrites an existing non-empty one.
        QVERIFY(QFile::remove(user + QStringLiteral("/Font/extra.ttf")));
        QVERIFY(appdir_seed_user_data(user, defaults));
        QCOMPARE(read_file(userSettings), QByteArray("edited"));
        QVERIFY(QFileInfo::exists(user + QStringLiteral("/Font/extra.ttf")));

        // An empty file (a copy cut short) is seeded again.
        QVERIFY(write_file(userSettings, QByteArray()));
        // A zero-length copy counts as missing and is replaced with the default content.
        QVERIFY(appdir_seed_user_data(user, defaults));
        QCOMPARE(read_file(userSettings), read_file(defaultSettings));
    }

    // With no defaults directory, seeding still succeeds, creates every missing path component and
    // closes the directory to group and others.
    void noInstalledDefaultsStillMakesTheDirectory()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString user = root.path() + QStringLiteral("/a/b/c");
        QVERIFY(appdir_seed_user_data(user, root.path() + QStringLiteral("/missing")));
        QVERIFY(QFileInfo(user).isDir());
        QCOMPARE(QFileInfo(user).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther
                                                  | QFileDevice::ReadGroup | QFileDevice::ExeGroup),
                 QFileDevice::Permissions());
    }

    // A directory made by an earlier version with the umask is closed too.
    void existingUserDirIsMadePrivate()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString user = root.path() + QStringLiteral("/app");
        QVERIFY(QDir().mkpath(user));
        // Opens the directory to group and others before seeding, so the check below shows that
        // seeding tightens a directory that already exists, not only one it creates itself.
        QVERIFY(QFile::setPermissions(user, QFileDevice::Permissions(0x7755)));
        QVERIFY(appdir_seed_user_data(user, root.path() + QStringLiteral("/missing")));
        QCOMPARE(QFileInfo(user).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther
                                                  | QFileDevice::ReadGroup | QFileDevice::ExeGroup),
                 QFileDevice::Permissions());
    }

    // This test program lives in a writable build tree: its own directory is
    // used and the log stays in the working directory, unless BREVANT_APP_DIR
    // names another directory, which always wins.
    void processChoice()
    {
        // The guard comes first, so the variable is restored however the test ends.
        OverrideGuard guard;
        // Cleared so the result does not depend on the environment the test run was started in.
        qunsetenv(kOverrideEnv);
        QCOMPARE(app_dir_path(), QDir(QCoreApplication::applicationDirPath()).absolutePath());
        QCOMPARE(log_file_path(), QStringLiteral("debuglog.txt"));

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The trailing "sub/.." checks that the override is normalised to an absolute, resolved
        // path before use.
        qputenv(kOverrideEnv, QFile::encodeName(dir.path() + QStringLiteral("/sub/..")));
        QCOMPARE(app_dir_path(), QDir(dir.path()).absolutePath());
        // The log path stays the bare relative name even under the override, so the log follows
        // the working directory rather than the chosen program directory.
        QCOMPARE(log_file_path(), QStringLiteral("debuglog.txt"));
    }
};

QTEST_GUILESS_MAIN(TestAppDir)
#include "test_appdir.moc"
