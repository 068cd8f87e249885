// The notice dialog on the offscreen platform, driven by object name.
#include <QtTest>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTranslator>

#include <functional>
#include <memory>

#include "app/myfontloader.h"
#include "ui/noticedialog.h"

using Page = NoticeDialog::_cv_notice_page_e;

namespace {
// Long enough never to fire on a healthy run; only stops a broken exec().
constexpr int kExecGuardMs = 20000;
// Expected colour of the pixel that `buttons` samples from each button's face; it is compared
// through rgb(), so any alpha difference is ignored.
const QColor kOrange(250, 156, 24);
const QColor kGrey(126, 126, 126);

// Page object names in stack order, so index i is both the Page value and the QStackedWidget
// index; `buttons` and `pagesAndSizes` look names up by the page number.
const char *const kPageNames[] = {"pg_quit_upgrade", "pg_DrvNotInstall", "pg_MicLowBat", "pg_UpgradeFail",
                                  "pg_Update"};
// One label per page, in the same order as kPageNames; `fonts` walks these together with the
// buttons.
const char *const kLabelNames[] = {"lb_sure_exit_upgrade", "lb_DrvInstallRetry", "lb_MicLowBat",
                                   "lb_UpgradeFail", "lb_sure_upgrade"};
// All eight buttons across the pages: the quit, failure and update pages each carry a pair, and
// the driver and microphone pages one button each.
const char *const kButtonNames[] = {"pb_Yes", "pb_No", "pb_IKnowIt", "pb_IKnowIt_2",
                                    "pb_No_3", "pb_Yes_3", "pb_No_2", "pb_Yes_2"};

// findChild searches the whole subtree and yields null when no child of type T has that name, so
// every caller checks the result before using it.
template<typename T>
T *child(QWidget &w, const char *name)
{
    return w.findChild<T *>(QString::fromLatin1(name));
}

// Yields an empty string when the stack or its current page is missing, so a comparison fails
// cleanly instead of dereferencing null.
QString current_page(QWidget &d)
{
    auto *stack = child<QStackedWidget>(d, "stackedWidget");
    return stack && stack->currentWidget() ? stack->currentWidget()->objectName() : QString();
}

// Runs d.exec() while `answer` runs from its event loop; a guard timer ends
// a dialog that the answer failed to close, so the test fails instead of hanging.
int exec_answered(NoticeDialog &d, const std::function<void()> &answer)
{
    // Lives on the stack, so it is stopped and destroyed when this returns and cannot fire into a
    // later test.
    QTimer guard;
    guard.setSingleShot(true);
    // done(-1) gives a result distinct from Rejected (0) and Accepted (1), so a hang shows up as a
    // mismatched answer; using d as context drops the connection if the dialog goes away.
    QObject::connect(&guard, &QTimer::timeout, &d, [&d] { d.done(-1); });
    guard.start(kExecGuardMs);
    // A zero-delay timer runs `answer` only once exec() has shown the dialog and entered its own
    // event loop; called earlier, the click or key would reach a dialog that is not yet running.
    QTimer::singleShot(0, &d, answer);
    return d.exec();
}
} // namespace

// Each private slot is one test; slots ending in _data feed rows to the slot of the same name, and
// init and cleanup wrap every row.
class TestNoticeDialog : public QObject
{
    Q_OBJECT

private:
    // A fresh temporary folder per row; held by unique_ptr so cleanup can delete it before the
    // next init makes another.
    std::unique_ptr<QTemporaryDir> m_appDir;

private slots:
    void init()
    {
        // No Font folder unless a test puts one there.
        m_appDir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_appDir->isValid());
        // Points the app directory at the empty folder, so the dialog only finds the files this
        // test places there.
        qputenv("BREVANT_APP_DIR", m_appDir->path().toLocal8Bit());
    }

    void cleanup()
    {
        // The shared font loader is torn down first, while its folder still exists, before the
        // variable and the folder go.
        MyFontLoader::destroy_instance();
        qunsetenv("BREVANT_APP_DIR");
        m_appDir.reset();
    }

    void namedWidgetsAndWindowKind()
    {
        NoticeDialog d;
        QCOMPARE(d.objectName(), QStringLiteral("NoticeDialog"));
        QVERIFY(child<QStackedWidget>(d, "stackedWidget"));
        // Exactly five pages; the loop below also ties each name to its index.
        QCOMPARE(child<QStackedWidget>(d, "stackedWidget")->count(), 5);
        for (int i = 0; i < 5; ++i) {
            QWidget *page = child<QWidget>(d, kPageNames[i]);
            QVERIFY2(page, kPageNames[i]);
            QCOMPARE(child<QStackedWidget>(d, "stackedWidget")->indexOf(page), i);
        }
        for (const char *name : kLabelNames)
            QVERIFY2(child<QLabel>(d, name), name);
        for (const char *name : kButtonNames)
            QVERIFY2(child<QPushButton>(d, name), name);

        QVERIFY(d.isWindow());
        QVERIFY(d.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(d.testAttribute(Qt::WA_TranslucentBackground));
        // The standalone window uses the same fixed rectangle as the dialog inside a card.
        QCOMPARE(d.geometry(), QRect(173, 85, 264, 161));
        QCOMPARE(d.windowTitle(), QStringLiteral("Dialog"));

        // The failure page shows its picture at 60 x 60.
        QLabel *pic = child<QLabel>(d, "lb_UpgFailPic");
        QVERIFY(pic);
        const QPixmap shown = pic->pixmap(Qt::ReturnByValue);
        QVERIFY(!shown.isNull());
        // Dividing by the device pixel ratio compares logical size, so a high-density pixmap still
        // counts as 60 x 60.
        QCOMPARE(shown.size() / shown.devicePixelRatio(), QSize(60, 60));
        QCOMPARE(pic->geometry().size(), QSize(60, 60));
        QVERIFY(pic->text().isEmpty());

        // Inside a card the dialog is a child widget centred in the card.
        QWidget card;
        card.resize(610, 330);
        // Owned by card and deleted with it.
        auto *inCard = new NoticeDialog(&card);
        QVERIFY(!inCard->isWindow());
        QCOMPARE(inCard->parentWidget(), &card);
        // Centred horizontally: (610 − 264) / 2 = 173; vertically (330 − 161) / 2 = 84.5, which
        // lands on 85.
        QCOMPARE(inCard->geometry(), QRect(173, 85, 264, 161));
    }

    void buttons_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("button");
        // x is the button's position inside its 264-wide page: 32 for the left button and 144 for
        // the right (144 + 88 leaves 32 on the right too), and 88 for a lone centred button, since
        // (264 − 88) / 2 = 88.
        QTest::addColumn<int>("x");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        const int yes = QDialog::Accepted, no = QDialog::Rejected;
        // On the quit page the orange, highlighted button is the one that rejects, matching
        // `keysAndClose`, where Return on that page answers no.
        QTest::newRow("quit: yes") << 0 << "pb_Yes" << 32 << kGrey << yes << QString::fromUtf8("是");
        QTest::newRow("quit: no") << 0 << "pb_No" << 144 << kOrange << no << QString::fromUtf8("否");
        QTest::newRow("driver") << 1 << "pb_IKnowIt" << 88 << kOrange << yes << QString::fromUtf8("知道了");
        QTest::newRow("mic") << 2 << "pb_IKnowIt_2" << 88 << kOrange << yes << QString::fromUtf8("知道了");
        QTest::newRow("fail: cancel") << 3 << "pb_No_3" << 32 << kGrey << no << QString::fromUtf8("取消");
        QTest::newRow("fail: confirm") << 3 << "pb_Yes_3" << 144 << kOrange << yes << QString::fromUtf8("确认");
        QTest::newRow("update: cancel") << 4 << "pb_No_2" << 32 << kGrey << no << QString::fromUtf8("取消");
        QTest::newRow("update: confirm") << 4 << "pb_Yes_2" << 144 << kOrange << yes << QString::fromUtf8("确认");
    }

    void buttons()
    {
        QFETCH(int, page);
        QFETCH(QString, button);
        QFETCH(int, x);
        QFETCH(QColor, colour);
        QFETCH(int, result);
        QFETCH(QString, text);

        NoticeDialog d;
        d.set_notice_page(Page(page));
        QPushButton *b = d.findChild<QPushButton *>(button);
        QVERIFY(b);
        // Each button must sit directly on the page it belongs to, not on another page or on the
        // dialog itself.
        QCOMPARE(b->parentWidget()->objectName(), QString::fromLatin1(kPageNames[page]));
        QCOMPARE(b->x(), x);
        QCOMPARE(b->size(), QSize(88, 32));
        QCOMPARE(b->text(), text);
        // The style sheet paints the button's face in its colour.
        const QImage face = b->grab().toImage();
        QCOMPARE(face.pixelColor(face.width() / 2, 3).rgb(), colour.rgb());

        // The click happens inside exec()'s loop, so the button's own signal is what closes the
        // dialog and sets the answer.
        const int answer = exec_answered(d, [b] { QTest::mouseClick(b, Qt::LeftButton); });
        QCOMPARE(answer, result);
        // After exec() returns the dialog must be hidden, whichever button ended it.
        QVERIFY(!d.isVisible());
    }

    void pagesAndSizes_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<QSize>("size");
        QTest::newRow("quit upgrade") << 0 << QSize(264, 161);
        QTest::newRow("driver not installed") << 1 << QSize(264, 161);
        QTest::newRow("mic battery low") << 2 << QSize(264, 161);
        // Only the failure and update pages differ in height from the standard 264 x 161.
        QTest::newRow("upgrade failed") << 3 << QSize(264, 210);
        QTest::newRow("update") << 4 << QSize(264, 169);
    }

    void pagesAndSizes()
    {
        QFETCH(int, page);
        QFETCH(QSize, size);
        NoticeDialog d;
        d.set_notice_page(Page(page));
        QCOMPARE(current_page(d), QString::fromLatin1(kPageNames[page]));
        QCOMPARE(d.size(), size);
        d.show();
        // The size is checked again after show() to confirm that showing does not resize the
        // dialog back.
        QCOMPARE(d.size(), size);
        QCOMPARE(child<QWidget>(d, kPageNames[page])->size(), size);
        QVERIFY(child<QWidget>(d, kPageNames[page])->isVisible());

        // A value outside the pages leaves page and size alone.
        for (int outside : {7, 5, -1}) {
            d.set_notice_page(Page(outside));
            QCOMPARE(current_page(d), QString::fromLatin1(kPageNames[page]));
            QCOMPARE(d.size(), size);
        }
    }

    void keysAndClose_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("result");
        const int yes = QDialog::Accepted, no = QDialog::Rejected;
        QTest::newRow("escape on quit") << 0 << "escape" << no;
        QTest::newRow("escape on update") << 4 << "escape" << no;
        QTest::newRow("escape on notice") << 1 << "escape" << no;
        QTest::newRow("close on update") << 4 << "close" << no;
        // Return presses the highlighted button: it never quits an upgrade.
        QTest::newRow("return on quit") << 0 << "return" << no;
        QTest::newRow("return on failure") << 3 << "return" << yes;
        QTest::newRow("return on update") << 4 << "return" << yes;
        QTest::newRow("return on notice") << 2 << "return" << yes;
    }

    void keysAndClose()
    {
        QFETCH(int, page);
        QFETCH(QString, how);
        QFETCH(int, result);
        NoticeDialog d;
        // Visit another page first so the default button has to move.
        d.set_notice_page(Page((page + 1) % 5));
        d.set_notice_page(Page(page));
        const int answer = exec_answered(d, [&d, how] {
            // close() ends the dialog with the same rejected result as Escape.
            if (how == QLatin1String("close"))
                d.close();
            else
                QTest::keyClick(&d, how == QLatin1String("escape") ? Qt::Key_Escape : Qt::Key_Return);
        });
        QCOMPARE(answer, result);
    }

    // Inside a card the keys reach the dialog through the focus it takes on show.
    void keysInsideCard_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("result");
        QTest::newRow("escape") << 4 << int(Qt::Key_Escape) << int(QDialog::Rejected);
        QTest::newRow("return on quit") << 0 << int(Qt::Key_Return) << int(QDialog::Rejected);
        QTest::newRow("return on update") << 4 << int(Qt::Key_Return) << int(QDialog::Accepted);
    }

    void keysInsideCard()
    {
        QFETCH(int, page);
        QFETCH(int, key);
        QFETCH(int, result);
        QWidget card;
        card.resize(610, 330);
        // The card button holds focus first, so the test proves the dialog takes focus away from
        // it rather than inheriting it.
        auto *focusBefore = new QPushButton(QStringLiteral("card button"), &card);
        card.show();
        // Focus is only granted inside the active window; QTRY_COMPARE waits until the focus
        // change has been processed.
        QApplication::setActiveWindow(&card);
        focusBefore->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), focusBefore);

        auto *d = new NoticeDialog(&card);
        d->set_notice_page(Page(page));
        QWidget *focused = nullptr;
        const int answer = exec_answered(*d, [&focused, key] {
            // Read from inside exec(), after the dialog has been shown and has had a chance to
            // take focus.
            focused = QApplication::focusWidget();
            if (focused)
                QTest::keyClick(focused, Qt::Key(key));
        });
        QVERIFY(focused);
        // The key must go to a widget inside the dialog, not to the card button left focused
        // before.
        QVERIFY(d->isAncestorOf(focused));
        QCOMPARE(answer, result);
    }

    void retranslation_data()
    {
        QTest::addColumn<QString>("qm");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("sureUpgrade");
        QTest::addColumn<QString>("cancel");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("yes");
        QTest::addColumn<QString>("failed");
        QTest::addColumn<QString>("quit");
        QTest::addColumn<QString>("no");
        // In the Russian row the failure text equals the Chinese source, so a text that a .qm file
        // does not translate keeps its source wording.
        QTest::newRow("Chinese") << "qnote_zh_CN_CV.qm" << "Brevant SE" << QString::fromUtf8("是否需要升级？")
                                 << QString::fromUtf8("取消") << QString::fromUtf8("确认")
                                 << QString::fromUtf8("是") << QString::fromUtf8("升级失败！是否重新升级？")
                                 << QString::fromUtf8("确认退出升级？") << QString::fromUtf8("否");
        QTest::newRow("English") << "qnote_EN_CV.qm" << "Brevant SE" << "Do you want to update?"
                                 << "Cancel" << "Yes" << "Yes" << "Update failed! Retry?" << "Quit the update?"
                                 << "No";
        QTest::newRow("Russian") << "qnote_RUS_CV.qm" << "Brevant SE"
                                 << QString::fromUtf8("Действительно обновить?") << QString::fromUtf8("Отмена")
                                 << "OK" << QString::fromUtf8("Да") << QString::fromUtf8("升级失败！是否重新升级？")
                                 << QString::fromUtf8("Прервать обновление?") << QString::fromUtf8("Нет");
    }

    void retranslation()
    {
        QFETCH(QString, qm);
        QFETCH(QString, title);
        QFETCH(QString, sureUpgrade);
        QFETCH(QString, cancel);
        QFETCH(QString, confirm);
        QFETCH(QString, yes);
        QFETCH(QString, failed);
        QFETCH(QString, quit);
        QFETCH(QString, no);

        NoticeDialog d;
        d.set_notice_page(NoticeDialog::NOTICE_PAGE_UPDATE);
        QTranslator translator;
        // The .qm files come from the :/tr/ resource prefix; load() fails when the file is absent.
        QVERIFY(translator.load(QStringLiteral(":/tr/") + qm));
        QVERIFY(QCoreApplication::installTranslator(&translator));
        // Applies the newly installed translator to the dialog's texts right away.
        d.retranslate_this();

        QCOMPARE(d.windowTitle(), title);
        QCOMPARE(child<QLabel>(d, "lb_sure_upgrade")->text(), sureUpgrade);
        QCOMPARE(child<QPushButton>(d, "pb_No_2")->text(), cancel);
        QCOMPARE(child<QPushButton>(d, "pb_No_3")->text(), cancel);
        QCOMPARE(child<QPushButton>(d, "pb_Yes_2")->text(), confirm);
        QCOMPARE(child<QPushButton>(d, "pb_Yes_3")->text(), confirm);
        QCOMPARE(child<QPushButton>(d, "pb_Yes")->text(), yes);
        QCOMPARE(child<QLabel>(d, "lb_UpgradeFail")->text(), failed);
        QVERIFY(child<QLabel>(d, "lb_UpgFailPic")->text().isEmpty());
        // The quit question is asked in every language.
        QCOMPARE(child<QLabel>(d, "lb_sure_exit_upgrade")->text(), quit);
        QCOMPARE(child<QPushButton>(d, "pb_No")->text(), no);
        // Notices the cards never raise stay Chinese in every language.
        QCOMPARE(child<QLabel>(d, "lb_DrvInstallRetry")->text(),
                 QString::fromUtf8("检测到您未成功安装驱动，请重试。"));
        QCOMPARE(child<QLabel>(d, "lb_MicLowBat")->text(), QString::fromUtf8("当前Mic电量不足，请先充电！"));
        QCOMPARE(child<QPushButton>(d, "pb_IKnowIt")->text(), QString::fromUtf8("知道了"));
        QCOMPARE(child<QPushButton>(d, "pb_IKnowIt_2")->text(), QString::fromUtf8("知道了"));

        // Removing the translator brings the source texts back by itself.
        QVERIFY(QCoreApplication::removeTranslator(&translator));
        // The change reaches the dialog through a later language-change event, hence the retrying
        // compare.
        QTRY_COMPARE(d.windowTitle(), QStringLiteral("Dialog"));
        QCOMPARE(child<QLabel>(d, "lb_sure_upgrade")->text(), QString::fromUtf8("是否需要升级？"));

        // Choosing a page sets the texts again as well.
        QVERIFY(QCoreApplication::installTranslator(&translator));
        // Installed again but not retranslated by hand: the failure label must pick up the
        // translation through set_notice_page alone.
        d.set_notice_page(NoticeDialog::NOTICE_PAGE_UPGRADE_FAIL);
        QCOMPARE(child<QLabel>(d, "lb_UpgradeFail")->text(), failed);
        // The translator is a local object, so it is removed before it goes out of scope and
        // before the next row installs its own.
        QVERIFY(QCoreApplication::removeTranslator(&translator));
    }

    void fonts_data()
    {
        QTest::addColumn<bool>("fontShipped");
        QTest::newRow("font file present") << true;
        QTest::newRow("font file missing") << false;
    }

    void fonts()
    {
        QFETCH(bool, fontShipped);
        if (fontShipped) {
            // An installed system font is copied into the app folder under the shipped font's file
            // name.
            const QString system = QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
            if (!QFile::exists(system))
                QSKIP("no system font to stand in for the shipped one");
            QVERIFY(QDir().mkpath(m_appDir->path() + QStringLiteral("/Font")));
            // The copy goes into the Font folder just created; QFile::copy fails if the target
            // already exists, which the fresh folder from init rules out.
            QVERIFY(QFile::copy(system, MyFontLoader::font_file_path(FONT_PINGFANGMEDIUM_TYPE)));
        }
        NoticeDialog d;
        QStringList names;
        for (const char *n : kLabelNames)
            names << QString::fromLatin1(n);
        for (const char *n : kButtonNames)
            names << QString::fromLatin1(n);
        for (const QString &name : names) {
            QWidget *w = d.findChild<QWidget *>(name);
            QVERIFY(w);
            // WA_SetFont is set only when a font was given to the widget explicitly, so without
            // the file every label and button keeps its inherited font.
            QCOMPARE(w->testAttribute(Qt::WA_SetFont), fontShipped);
            if (fontShipped) {
                // pixelSize() returns -1 when a font is sized in points, so 14 here means the size
                // was set in pixels.
                QCOMPARE(w->font().pixelSize(), 14);
                QCOMPARE(w->font().styleStrategy() & QFont::PreferAntialias, QFont::PreferAntialias);
            }
        }
    }
};

// Builds the application object that the widgets need and runs every test slot in order.
QTEST_MAIN(TestNoticeDialog)
#include "test_noticedialog.moc"
