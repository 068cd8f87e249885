// The font loader against font files placed in a scratch application directory.
#include <QtTest>

#include <QFontDatabase>
#include <QTemporaryDir>

#include <memory>

#include "app/myfontloader.h"
#include "support/logcapture.h"

namespace {
using testsupport::LogCapture;

// Counts captured log lines that start with prefix. The loader logs a type name followed by a
// colon and a registration id, so a prefix count tells how many registrations were attempted.
int count_prefixed(const QString &prefix)
{
    int n = 0;
    for (const QString &m : LogCapture::lines())
        n += m.startsWith(prefix) ? 1 : 0;
    return n;
}

// Any TrueType file will do; the loader does not care what face it holds.
QString system_font()
{
    // A fixed path is tried first, then the first .ttf found under the system font tree. An empty
    // result makes initTestCase skip every test.
    const QStringList candidates{QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")};
    for (const QString &c : candidates) {
        if (QFile::exists(c))
            return c;
    }
    QDirIterator it(QStringLiteral("/usr/share/fonts"), {QStringLiteral("*.ttf")}, QDir::Files,
                    QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}
} // namespace

class TestFontLoader : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_appDir;

    void placeFont(EM_MYFONT_TYPE_t type)
    {
        const QString target = MyFontLoader::font_file_path(type);
        QDir().mkpath(QFileInfo(target).absolutePath());
        QVERIFY(QFile::copy(system_font(), target));
    }

private slots:
    void initTestCase()
    {
        if (system_font().isEmpty())
            QSKIP("no TrueType font on this machine to stand in for the shipped fonts");
    }

    void init()
    {
        // Each test gets a new directory, so no test sees the font files another test placed.
        m_appDir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_appDir->isValid());
        qputenv("BREVANT_APP_DIR", m_appDir->path().toLocal8Bit());
        LogCapture::install();
        LogCapture::clear();
    }

    void cleanup()
    {
        // Destroying the singleton between tests unregisters its fonts, so each test starts with a
        // loader that has registered nothing.
        MyFontLoader::destroy_instance();
        LogCapture::uninstall();
        qunsetenv("BREVANT_APP_DIR");
        m_appDir.reset();
    }

    // Two loads of one type return the same QFont pointer and log a single registration with an id
    // other than -1. The line starting "msyh = " is also logged exactly once.
    void sameKindIsSharedAndRegisteredOnce()
    {
        placeFont(FONT_PINGFANGMEDIUM_TYPE);
        MyFontLoader *loader = MyFontLoader::get_instance();
        QFont *first = loader->load_font(FONT_PINGFANGMEDIUM_TYPE);
        QFont *second = loader->load_font(FONT_PINGFANGMEDIUM_TYPE);
        QVERIFY(first);
        QCOMPARE(first, second);
        QCOMPARE(count_prefixed(QStringLiteral("FONT_PINGFANGMEDIUM_TYPE:")), 1);
        QVERIFY(!LogCapture::lines().contains(QStringLiteral("FONT_PINGFANGMEDIUM_TYPE:-1")));
        QVERIFY(!first->family().isEmpty());
        QCOMPARE(count_prefixed(QStringLiteral("msyh = ")), 1);
    }

    void removeThenLoadRegistersAgain()
    {
        placeFont(FONT_ALIBABA_PUHUITI_REGULAR_TYPE);
        MyFontLoader *loader = MyFontLoader::get_instance();
        QFont *before = loader->load_font(FONT_ALIBABA_PUHUITI_REGULAR_TYPE);
        QVERIFY(before);
        const QString family = before->family();
        // After remove_font, the next load registers the file again, so the prefix is counted
        // twice. The family is unchanged because the same file is reloaded.
        loader->remove_font(FONT_ALIBABA_PUHUITI_REGULAR_TYPE);
        QCOMPARE(count_prefixed(QStringLiteral("Remove FONT TYPE 3:")), 1);
        QFont *after = loader->load_font(FONT_ALIBABA_PUHUITI_REGULAR_TYPE);
        QVERIFY(after);
        QCOMPARE(after->family(), family);
        QCOMPARE(count_prefixed(QStringLiteral("FONT_ALIBABA_PUHUITI_REGULAR_TYPE:")), 2);
    }

    void missingFileGivesNullThenRetries()
    {
        MyFontLoader *loader = MyFontLoader::get_instance();
        // A missing file gives null and logs -1 as the id. The failure is not cached, so once the
        // file is placed the next load succeeds and a second registration line appears.
        QVERIFY(!loader->load_font(FONT_PINGFANGBOLD_TYPE));
        QVERIFY(LogCapture::lines().contains(QStringLiteral("FONT_PINGFANGBOLD_TYPE:-1")));
        placeFont(FONT_PINGFANGBOLD_TYPE);
        QVERIFY(loader->load_font(FONT_PINGFANGBOLD_TYPE));
        QCOMPARE(count_prefixed(QStringLiteral("FONT_PINGFANGBOLD_TYPE:")), 2);
    }

    void destroyUnregistersEverything()
    {
        placeFont(FONT_PINGFANGREGULAR_TYPE);
        QVERIFY(MyFontLoader::get_instance()->load_font(FONT_PINGFANGREGULAR_TYPE));
        const QString loaded = LogCapture::lines().filter(QStringLiteral("FONT_PINGFANGREGULAR_TYPE:")).value(0);
        // The registration id is read back from the log text after the colon and handed to the
        // font database, which checks directly that destroy_instance unregistered it.
        const int id = loaded.section(QLatin1Char(':'), 1).toInt();
        QVERIFY(id >= 0);
        QVERIFY(!QFontDatabase::applicationFontFamilies(id).isEmpty());
        MyFontLoader::destroy_instance();
        QVERIFY(QFontDatabase::applicationFontFamilies(id).isEmpty());
        QCOMPARE(count_prefixed(QStringLiteral("Remove FONT TYPE 2:")), 1);
        QVERIFY(LogCapture::lines().contains(QStringLiteral("delete")));
    }
};

QTEST_MAIN(TestFontLoader)
#include "test_fontloader.moc"
