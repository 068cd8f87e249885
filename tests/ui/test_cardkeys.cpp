// A card driven by a person without a pointer: keys sent to the card's
// window (delivered to whatever has the keyboard there, as a real keyboard's
// are), against the unit simulator. And what a screen reader gets: each
// page's name and description, the progress bar's value, the announcements.
#include <QAccessible>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QPushButton>
#include <QtTest>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <memory>

#include "cardfixture.h"
#include "support/simunit.h"
#include "ui/devcarddialog.h"
#include "ui/noticedialog.h"

using namespace cardtest;
using testsupport::SimUnit;

namespace {
constexpr int kPageGuardMs = 30000;
constexpr int kUpgradeGuardMs = 120000;
const char kHd[] = "H001";
const char kUnitMcu[] = "v1.0.0.0";
const char kUnitAvd[] = "v1.0.0";
const Versions kNewMcu{"v2.0.0.0", "v1.0.0", "v2.0.0.1", "v1.0.1"};

std::string unit_items()
{
    return QString("type=k3720-BS,mcu=%1,hd=%2,avd=%3,role=0,new-mcu=%4")
        .arg(kUnitMcu, kHd, kUnitAvd, kNewMcu.bsMcu)
        .toStdString();
}

// A key as the keyboard gives it: to the window, which hands it to the
// widget with the focus.
void press(QWidget *window, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    QTest::keyClick(window->windowHandle(), key, mods);
}

QString focused(QWidget *window)
{
    QWidget *w = window->focusWidget();
    return w ? w->objectName() : QString();
}

// The notice dialog open over the card, or null.
NoticeDialog *open_notice(QWidget *card)
{
    auto *notice = card->findChild<NoticeDialog *>();
    return notice && notice->isVisible() ? notice : nullptr;
}

// Accessibility events, as a screen reader would get them: the platform's
// accessibility switched on (as a screen reader's presence does), every
// event taken by an update handler.
struct Announcements
{
    static Announcements *current;
    QList<QPair<QAccessible::Event, QObject *>> events;
    Announcements()
    {
        current = this;
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
        QAccessible::installUpdateHandler([](QAccessibleEvent *e) {
            if (current)
                current->events.append({e->type(), e->object()});
        });
    }
    ~Announcements()
    {
        QAccessible::installUpdateHandler(nullptr);
        QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(false);
        current = nullptr;
    }
    int count(QAccessible::Event type, QObject *object) const
    {
        int n = 0;
        for (const auto &e : events)
            n += e.first == type && e.second == object ? 1 : 0;
        return n;
    }
};
Announcements *Announcements::current = nullptr;

QString accessible_text(QObject *o, QAccessible::Text which)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(o);
    return iface ? iface->text(which) : QString();
}
} // namespace

class TestCardKeys : public QObject
{
    Q_OBJECT

    std::unique_ptr<DevCardDialog> open_card(const QString &port)
    {
        _st_DevCardDialog_Cfg cfg = unit_cfg(port, 0, kUnitMcu, kUnitAvd, kHd);
        auto card = std::make_unique<DevCardDialog>(cfg, nullptr);
        card->show();
        card->activateWindow();
        return card;
    }

private slots:
    // The whole road with the keyboard: the offer has the focus, Return
    // asks, Escape declines, Return confirms; Escape while upgrading asks
    // whether to quit and Escape keeps the run; the stage and time left
    // show; Return on the success page goes on.
    void upgradeWithoutAPointer()
    {
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", kHd, kNewMcu);
        app.settings(1, "LocalUpgrade=1\nLanguage=1\n");
        SimUnit unit(SimUnit::Private);
        QVERIFY(unit.start(unit_items()));
        auto card = open_card(unit.path());
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 1, kPageGuardMs);
        QCOMPARE(focused(card.get()), QString("pb_Upgrade"));

        press(card.get(), Qt::Key_Return);
        QTRY_VERIFY(open_notice(card.get()));
        QCOMPARE(focused(card.get()), QString("pb_Yes_2"));
        press(card.get(), Qt::Key_Escape);
        QTRY_VERIFY(!open_notice(card.get()));
        QCOMPARE(page(card.get()), 1);
        QCOMPARE(focused(card.get()), QString("pb_Upgrade"));

        press(card.get(), Qt::Key_Return);
        QTRY_VERIFY(open_notice(card.get()));
        press(card.get(), Qt::Key_Return);
        QTRY_COMPARE(page(card.get()), 3);
        QTRY_VERIFY(text_of(card.get(), "lb_UpgStage").contains(" left"));
        {
            // The bar and the stage line change together: the screen still
            // shows the card whole (the version line between them too).
            const QString stage = text_of(card.get(), "lb_UpgStage");
            QTRY_VERIFY(text_of(card.get(), "lb_UpgStage") != stage);
            QTest::qWait(50);
            const QRect inside = card->findChild<QWidget *>("wd_Background")->geometry().adjusted(12, 12, -12, -12);
            const QImage screen =
                card->screen()->grabWindow(card->winId()).toImage().convertToFormat(QImage::Format_RGB32).copy(inside);
            const QImage drawn = card->grab().toImage().convertToFormat(QImage::Format_RGB32).copy(inside);
            QVERIFY(screen == drawn);
        }

        press(card.get(), Qt::Key_Escape);
        QTRY_VERIFY(open_notice(card.get()));
        QVERIFY(visible_notice_button("pb_No"));
        press(card.get(), Qt::Key_Escape);
        QTRY_VERIFY(!open_notice(card.get()));
        QVERIFY(card->isVisible());

        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 4, kUpgradeGuardMs);
        QCOMPARE(focused(card.get()), QString("pb_UpgOk"));
        press(card.get(), Qt::Key_Return);
        QTRY_COMPARE(page(card.get()), 0);
    }

    // A failed run: the retry has the focus; Tab goes on to "No", which
    // Space presses.
    void failurePageWithoutAPointer()
    {
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", kHd, kNewMcu);
        app.settings(1, "LocalUpgrade=1\n");
        SimUnit unit(SimUnit::Private);
        QVERIFY(unit.start(unit_items() + ",refuse-packet=1"));
        auto card = open_card(unit.path());
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 1, kPageGuardMs);
        press(card.get(), Qt::Key_Return);
        QTRY_VERIFY(open_notice(card.get()));
        press(card.get(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 5, kUpgradeGuardMs);
        QCOMPARE(focused(card.get()), QString("pb_Yes"));
        press(card.get(), Qt::Key_Tab);
        QCOMPARE(focused(card.get()), QString("pb_No"));
        press(card.get(), Qt::Key_Space);
        QTRY_COMPARE(page(card.get()), 1);
    }

    // Tab visits every button of the page and of the title bar, in reading
    // order, and in a question only the question's buttons.
    void tabOrder()
    {
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", kHd, kNewMcu);
        app.settings(1, "LocalUpgrade=1\nMS_Func=1\n");
        auto card = open_card("/dev/pts/nonexistent");
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 1, kPageGuardMs);
        QStringList visited;
        for (int i = 0; i < 5; ++i) {
            press(card.get(), Qt::Key_Tab);
            visited << focused(card.get());
        }
        QCOMPARE(visited, QStringList({"pb_Language", "pb_Minimize", "pb_Close", "pb_HeadSetRole", "pb_Upgrade"}));

        press(card.get(), Qt::Key_Return);
        QTRY_VERIFY(open_notice(card.get()));
        visited.clear();
        for (int i = 0; i < 3; ++i) {
            press(card.get(), Qt::Key_Tab);
            visited << focused(card.get());
        }
        QCOMPARE(visited, QStringList({"pb_No_2", "pb_Yes_2", "pb_No_2"}));
        press(card.get(), Qt::Key_Return);   // "取消" has the focus now
        QTRY_VERIFY(!open_notice(card.get()));
        QCOMPARE(page(card.get()), 1);
    }

    // The keyboard moving from one button to another repaints two places
    // of the card at once; what the screen shows then is the whole card
    // (the panel under its drop shadow once covered the labels between them).
    void focusMovesKeepTheCardWhole()
    {
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", kHd, kNewMcu);
        app.settings(1, "LocalUpgrade=1\nLanguage=1\n");
        auto card = open_card("/dev/pts/nonexistent");
        QVERIFY(QTest::qWaitForWindowExposed(card.get()));
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 1, kPageGuardMs);
        QTest::qWait(100);
        for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab}) {
            press(card.get(), key);
            QTest::qWait(50);
            // Inside the panel, clear of its rounded corners.
            const QRect inside = card->findChild<QWidget *>("wd_Background")->geometry().adjusted(12, 12, -12, -12);
            const QImage screen =
                card->screen()->grabWindow(card->winId()).toImage().convertToFormat(QImage::Format_RGB32).copy(inside);
            const QImage drawn = card->grab().toImage().convertToFormat(QImage::Format_RGB32).copy(inside);
            QVERIFY2(screen == drawn, qPrintable("focus on " + focused(card.get())));
        }
    }

    // Escape on a card that is not upgrading is its close button.
    void escapeClosesTheCard()
    {
        AppDir app;
        app.settings(1, "LocalUpgrade=1\n");
        auto card = open_card("/dev/pts/nonexistent");
        QSignalSpy finished(card.get(), SIGNAL(signal_Dialog_finished(void *)));
        press(card.get(), Qt::Key_Escape);
        QTRY_VERIFY(!card->isVisible());
        QCOMPARE(finished.count(), 1);
    }

    // Each page has a name and a description in the chosen language; a page
    // change is announced; the progress bar tells its value.
    void screenReader_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("offer");
        QTest::addColumn<QString>("role");
        QTest::newRow("English") << 1 << "New firmware available" << "Master";
        QTest::newRow("Chinese") << 0 << "检测到有新固件版本" << "主耳机";
    }

    void screenReader()
    {
        QFETCH(int, language);
        QFETCH(QString, offer);
        QFETCH(QString, role);
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", kHd, kNewMcu);
        app.settings(1, QString("LocalUpgrade=1\nLanguage=%1\n").arg(language));
        SimUnit unit(SimUnit::Private);
        QVERIFY(unit.start(unit_items() + ",refuse-packet=1"));
        Announcements heard;
        QVERIFY(QAccessible::isActive());
        auto card = open_card(unit.path());
        QWidget *offerPage = card->findChild<QWidget *>("pg_NeedUpgrade");
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 1, kPageGuardMs);
        QCOMPARE(heard.count(QAccessible::Alert, offerPage), 1);
        QCOMPARE(accessible_text(offerPage, QAccessible::Name), offer);
        const QString described = accessible_text(offerPage, QAccessible::Description);
        QVERIFY2(described.contains(role) && described.contains(kUnitMcu) && described.contains("v2.0.0.0"),
                 qPrintable(described));
        QVERIFY(accessible_text(card.get(), QAccessible::Name).endsWith(offer));

        auto *bar = card->findChild<QProgressBar *>("pgbr_Upg");
        press(card.get(), Qt::Key_Return);
        QTRY_VERIFY(open_notice(card.get()));
        press(card.get(), Qt::Key_Return);
        QTRY_COMPARE(page(card.get()), 3);
        QTRY_VERIFY(bar->value() > 0);
        QAccessibleInterface *barIface = QAccessible::queryAccessibleInterface(bar);
        QVERIFY(barIface && barIface->valueInterface());
        QCOMPARE(barIface->valueInterface()->currentValue().toInt(), bar->value());

        QWidget *failPage = card->findChild<QWidget *>("pg_UpgFail");
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 5, kUpgradeGuardMs);
        QCOMPARE(heard.count(QAccessible::Alert, failPage), 1);
        QCOMPARE(accessible_text(failPage, QAccessible::Name), text_of(card.get(), "lb_UpgFail"));
        // Why it failed, and what to try.
        const QString why = accessible_text(failPage, QAccessible::Description);
        QVERIFY2(why.contains("packet 1 refused") && why.contains(text_of(card.get(), "lb_UpgFailTips")),
                 qPrintable(why));
    }
};

QTEST_MAIN(TestCardKeys)
#include "test_cardkeys.moc"
