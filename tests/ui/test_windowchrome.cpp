// The chrome the main window and the cards share, on both base classes they
// have: background, dragging, minimising and back.
#include <QDialog>
#include <QGraphicsDropShadowEffect>
#include <QMainWindow>
#include <QMouseEvent>
#include <QtTest>

#include <memory>

#include "ui/windowchrome.h"

namespace {
// The window size is fixed so the geometry check below holds. The background is inset 5 pixels on
// each side, so 610 x 330 gives a 600 x 320 background at (5, 5).
constexpr int kWidth = 610;
constexpr int kHeight = 330;

// "main" gives a QMainWindow and anything else a QDialog, both at the same fixed size, so one set
// of expected values serves both rows.
std::unique_ptr<QWidget> make_window(const QString &kind)
{
    std::unique_ptr<QWidget> w;
    if (kind == QLatin1String("main"))
        w = std::make_unique<QMainWindow>();
    else
        w = std::make_unique<QDialog>();
    w->setFixedSize(kWidth, kHeight);
    return w;
}

// Delivers the event straight to the widget without the window system. The global position is
// derived from the widget's current place on screen.
void send_mouse(QWidget *w, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons, QPoint local)
{
    QMouseEvent event(type, local, w->mapToGlobal(local), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}
} // namespace

class TestWindowChrome : public QObject
{
    Q_OBJECT
private slots:
    void chrome_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("main window") << "main";
        QTest::newRow("card") << "card";
    }

    void chrome()
    {
        QFETCH(QString, kind);
        std::unique_ptr<QWidget> w = make_window(kind);
        WindowChrome *chrome = WindowChrome::install(w.get());
        QVERIFY(w->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(w->testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(!w->windowIcon().isNull());

        // The background lies below everything else, inset for its shadow.
        QWidget *background = chrome->background();
        QCOMPARE(background->objectName(), QString("wd_Background"));
        QCOMPARE(background->geometry(), QRect(5, 5, 600, 320));
        // The background is the first child, so it was created before the others and stacks below
        // them.
        QVERIFY(w->children().first() == background);
        auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(background->graphicsEffect());
        QVERIFY(shadow);
        QCOMPARE(shadow->offset(), QPointF(0, 0));
        QCOMPARE(shadow->color(), QColor("#444444"));
        QCOMPARE(shadow->blurRadius(), 10.0);

        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->move(100, 100);
        // The position is waited for because the window manager may apply the move later, and the
        // drag checks start from (100, 100).
        QTRY_COMPARE(w->pos(), QPoint(100, 100));

        // A right-button press drags nothing; a left one does until release.
        send_mouse(w.get(), QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, QPoint(300, 20));
        send_mouse(w.get(), QEvent::MouseMove, Qt::NoButton, Qt::RightButton, QPoint(330, 60));
        send_mouse(w.get(), QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, QPoint(330, 60));
        QCOMPARE(w->pos(), QPoint(100, 100));
        send_mouse(w.get(), QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, QPoint(300, 20));
        send_mouse(w.get(), QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, QPoint(330, 60));
        // Moving from (300, 20) to (330, 60) is 30 right and 40 down, so the window goes from
        // (100, 100) to (130, 140).
        QTRY_COMPARE(w->pos(), QPoint(130, 140));
        send_mouse(w.get(), QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, QPoint(0, 0));
        // After release, a move that still reports the left button held must not drag, so dragging
        // ends on release rather than following the buttons mask.
        send_mouse(w.get(), QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, QPoint(10, 10));
        QCOMPARE(w->pos(), QPoint(130, 140));

        // Minimised with its frame; frameless again once activated.
        chrome->minimize();
        QVERIFY(!(w->windowFlags() & Qt::FramelessWindowHint));
        QVERIFY(w->windowState() & Qt::WindowMinimized);
        // Activation is sent directly so the check does not depend on the window manager restoring
        // the window.
        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(w.get(), &activate);
        QVERIFY(w->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(w->isVisible());
    }
};

QTEST_MAIN(TestWindowChrome)
#include "test_windowchrome.moc"
