// The hidden settings-file editor, driven on the offscreen platform.
#include <QtTest>

#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <memory>

#include "app/settingmanage.h"
#include "ui/settingsfiledialog.h"

namespace {
// The plain INI text that most tests store encoded before opening the dialog; its Net=2 and
// Language=0 are the values the later checks expect to see unchanged or replaced.
const QString kIni = QStringLiteral("[Config]\nNet=2\nLanguage=0\n");

// Returns the raw bytes of the file, or an empty array when it cannot be opened, so comparing
// before and after shows whether anything rewrote the encoded file.
QByteArray file_bytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

class TestSettingsDialog : public QObject
{
    Q_OBJECT

private:
    // A new directory for each test function and data row, which BREVANT_APP_DIR points to; all
    // settings paths the tests touch live under it.
    std::unique_ptr<QTemporaryDir> m_appDir;

    static QPlainTextEdit *editor(SettingsFileDialog &d)
    {
        // Both lookups go by object name and return null when no child has that name, which the
        // callers check with QVERIFY.
        return d.findChild<QPlainTextEdit *>(QStringLiteral("txed_File"));
    }
    static QPushButton *button(SettingsFileDialog &d, const char *name)
    {
        return d.findChild<QPushButton *>(QString::fromLatin1(name));
    }
    static void click(SettingsFileDialog &d, const char *name)
    {
        QPushButton *b = button(d, name);
        // A failed QVERIFY here returns from this helper only; the failure is recorded and the
        // calling test goes on.
        QVERIFY(b);
        QTest::mouseClick(b, Qt::LeftButton);
    }

private slots:
    // Runs before every test function and row, so each one starts with an empty application
    // directory and no settings file.
    void init()
    {
        m_appDir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_appDir->isValid());
        qputenv("BREVANT_APP_DIR", m_appDir->path().toLocal8Bit());
    }

    // The singleton is destroyed first, while its directory still exists, so the next test's
    // get_instance builds a new one under the next directory; the directory itself is removed
    // last.
    void cleanup()
    {
        SettingManage::destroy_instance();
        qunsetenv("BREVANT_APP_DIR");
        m_appDir.reset();
    }

    // Checks the dialog's fixed window properties, its named children and their texts, and that
    // the editor shows the stored file decoded to exactly kIni.
    void showsDecodedTextAndItsParts()
    {
        QVERIFY(SettingManage::write_encoded_settings(kIni));
        SettingsFileDialog d;
        QCOMPARE(d.objectName(), QStringLiteral("SettingsFileDialog"));
        QCOMPARE(d.windowTitle(), QStringLiteral("Dialog"));
        QCOMPARE(d.size(), QSize(818, 722));
        const Qt::WindowFlags flags = d.windowFlags();
        QVERIFY(flags.testFlag(Qt::Dialog));
        QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(editor(d));
        QCOMPARE(editor(d)->toPlainText(), kIni);
        QCOMPARE(editor(d)->styleSheet(), QString::fromUtf8("font: 15pt \"新宋体\";"));
        QVERIFY(button(d, "pb_SaveFile") && button(d, "pb_Cancle"));
        QCOMPARE(button(d, "pb_SaveFile")->text(), QString::fromUtf8("保存"));
        QCOMPARE(button(d, "pb_Cancle")->text(), QString::fromUtf8("取消"));
        // A working copy exists while the dialog is open; the save tests check that it is gone
        // afterwards.
        QVERIFY(QFile::exists(SettingManage::working_copy_path()));
    }

    // A value changed through the live store after the file was written must show up in the
    // editor, and Cancel must not undo it in the store.
    void showsChangesOfTheLiveStore()
    {
        QVERIFY(SettingManage::write_encoded_settings(kIni));
        SettingManage::get_instance()->settings_set(QStringLiteral("Config/Language"), 2);
        SettingsFileDialog d;
        QVERIFY(editor(d)->toPlainText().contains(QStringLiteral("Language=2")));
        d.show();
        click(d, "pb_Cancle");
        QCOMPARE(SettingManage::get_instance()->settings_get(QStringLiteral("Config/Language")).toInt(), 2);
    }

    // With storeOpen the singleton has read Net=2 before the dialog opens; without it no instance
    // exists until the checks after saving.
    void saveTakesEffectOnNextRead_data()
    {
        QTest::addColumn<bool>("storeOpen");
        QTest::newRow("store open while editing") << true;
        QTest::newRow("no store") << false;
    }

    void saveTakesEffectOnNextRead()
    {
        QFETCH(bool, storeOpen);
        QVERIFY(SettingManage::write_encoded_settings(kIni));
        if (storeOpen)
            QCOMPARE(SettingManage::get_instance()->settings_get(QStringLiteral("Config/Net")).toInt(), 2);

        SettingsFileDialog d;
        d.show();
        editor(d)->setPlainText(QStringLiteral("[Config]\nNet=3\nLanguage=1\n"));
        click(d, "pb_SaveFile");
        // After a successful save the dialog hides, reports no error and removes its working copy;
        // the file decodes to the edited text, and the store returns Net=3 and Language=1 in both
        // rows.
        QVERIFY(!d.isVisible());
        QVERIFY(d.last_error().isEmpty());
        QVERIFY(!QFile::exists(SettingManage::working_copy_path()));
        QCOMPARE(SettingManage::read_encoded_settings(), QStringLiteral("[Config]\nNet=3\nLanguage=1\n"));
        QCOMPARE(SettingManage::get_instance()->settings_get(QStringLiteral("Config/Net")).toInt(), 3);
        QCOMPARE(SettingManage::get_instance()->settings_get(QStringLiteral("Config/Language")).toInt(), 1);
    }

    // The three ways the dialog can be closed without saving: the Cancel button, close() and the
    // Escape key.
    void closingWithoutFileLeavesNothing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("cancel button") << QStringLiteral("cancel");
        QTest::newRow("close") << QStringLiteral("close");
        QTest::newRow("escape") << QStringLiteral("escape");
    }

    void closingWithoutFileLeavesNothing()
    {
        QFETCH(QString, how);
        // The settings directory exists but holds no encoded file, so the editor must open empty.
        QVERIFY(QDir().mkpath(m_appDir->path() + QStringLiteral("/settings")));
        SettingsFileDialog d;
        d.show();
        QVERIFY(editor(d)->toPlainText().isEmpty());
        editor(d)->setPlainText(QStringLiteral("[Config]\nNet=1\n"));
        if (how == QLatin1String("cancel"))
            click(d, "pb_Cancle");
        else if (how == QLatin1String("close"))
            d.close();
        else
            QTest::keyClick(&d, Qt::Key_Escape);
        // Whichever way it closes, the dialog leaves neither a working copy nor an encoded file
        // behind.
        QVERIFY(!d.isVisible());
        QVERIFY(!QFile::exists(SettingManage::working_copy_path()));
        QVERIFY(!QFile::exists(SettingManage::encoded_file_path()));
    }

    // Editing and then cancelling must leave the encoded file byte for byte as it was and the
    // store still at Net=2.
    void cancelKeepsTheFile()
    {
        QVERIFY(SettingManage::write_encoded_settings(kIni));
        const QByteArray before = file_bytes(SettingManage::encoded_file_path());
        SettingsFileDialog d;
        d.show();
        editor(d)->setPlainText(QStringLiteral("[Config]\nNet=0\n"));
        click(d, "pb_Cancle");
        QCOMPARE(file_bytes(SettingManage::encoded_file_path()), before);
        QCOMPARE(SettingManage::get_instance()->settings_get(QStringLiteral("Config/Net")).toInt(), 2);
    }

    // Nothing is prepared here: the application directory is empty, so saving must create the
    // settings directory before writing the file.
    void saveCreatesMissingSettingsDirectory()
    {
        SettingsFileDialog d;
        d.show();
        editor(d)->setPlainText(kIni);
        click(d, "pb_SaveFile");
        QVERIFY(!d.isVisible());
        QCOMPARE(SettingManage::read_encoded_settings(), kIni);
        QVERIFY(!QFile::exists(SettingManage::working_copy_path()));
    }

    // Two failing saves: a regular file occupies the settings path so the directory cannot be
    // made, or the text is empty while a valid file exists.
    void failedSaveKeepsDialogAndText_data()
    {
        QTest::addColumn<bool>("blockDirectory");
        QTest::addColumn<QString>("text");
        QTest::newRow("settings path is a file") << true << kIni;
        QTest::newRow("empty text") << false << QString();
    }

    void failedSaveKeepsDialogAndText()
    {
        QFETCH(bool, blockDirectory);
        QFETCH(QString, text);
        QByteArray before;
        if (blockDirectory) {
            // The blocker is an empty regular file; it is closed when it leaves scope, before the
            // dialog is built.
            QFile blocker(m_appDir->path() + QStringLiteral("/settings"));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        } else {
            QVERIFY(SettingManage::write_encoded_settings(kIni));
            before = file_bytes(SettingManage::encoded_file_path());
        }
        SettingsFileDialog d;
        d.show();
        editor(d)->setPlainText(text);
        click(d, "pb_SaveFile");
        // On failure the dialog stays open, keeps the user's text and shows last_error() in a
        // message box named mb_SaveError.
        QVERIFY(d.isVisible());
        QVERIFY(!d.last_error().isEmpty());
        QCOMPARE(editor(d)->toPlainText(), text);
        auto *box = d.findChild<QMessageBox *>(QStringLiteral("mb_SaveError"));
        QVERIFY(box);
        QCOMPARE(box->text(), d.last_error());
        // The box is closed before the dialog so neither stays open past the test.
        box->close();
        // Only the empty-text row has an earlier file, and it must be unchanged.
        if (!blockDirectory)
            QCOMPARE(file_bytes(SettingManage::encoded_file_path()), before);
        d.close();
    }
};

// QTEST_MAIN sets up an application object, which the widgets need.
QTEST_MAIN(TestSettingsDialog)
#include "test_settingsdialog.moc"
