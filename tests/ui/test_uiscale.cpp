// The windows on a scaled screen: the main window, a device card and the
// notice dialog are drawn at each pixel ratio a desktop may use, and the
// panel each of them draws (its rounded background, under its drop shadow)
// must end where its widget ends, inside the window. Run once plainly (the
// ratios drawn into pictures of their own) and under QT_SCALE_FACTOR (the
// windows' own screen scaled, as the program sees it).
#include <QImage>
#include <QtTest>

#include <memory>

#include "cardfixture.h"
#include "ui/devcarddialog.h"
#include "ui/mainwindow.h"
#include "ui/noticedialog.h"
#include "ui/uimanage.h"

using namespace cardtest;

namespace {
// An opaque pixel of a panel; the shadow around it is far lighter.
constexpr int kOpaqueAlpha = 250;
// Rounding of a panel's edge at a fractional ratio, in device pixels.
constexpr int kEdgeSlackPx = 2;

QImage render_at(QWidget *window, qreal ratio)
{
    QImage image((QSizeF(window->size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    window->render(&image);
    return image;
}

// The last opaque pixel from the start along a row (or a column) through
// the middle of the panel, in device pixels; -1 when none is.
int last_opaque(const QImage &image, bool alongRow, int at)
{
    const int length = alongRow ? image.width() : image.height();
    int last = -1;
    for (int i = 0; i < length; ++i) {
        const QRgb px = alongRow ? image.pixel(i, at) : image.pixel(at, i);
        if (qAlpha(px) >= kOpaqueAlpha)
            last = i;
    }
    return last;
}

// Empty when the panel's right and bottom edges lie where the panel
// widget ends (within a rounding), else what is wrong.
QString check_panel(const QImage &image, const QRect &panel)
{
    const qreal ratio = image.devicePixelRatio();
    const int midRow = qRound((panel.center().y()) * ratio);
    const int midColumn = qRound((panel.center().x()) * ratio);
    const int right = last_opaque(image, true, midRow);
    const int bottom = last_opaque(image, false, midColumn);
    const int wantRight = qRound((panel.x() + panel.width()) * ratio) - 1;
    const int wantBottom = qRound((panel.y() + panel.height()) * ratio) - 1;
    QString wrong;
    if (qAbs(right - wantRight) > kEdgeSlackPx)
        wrong += QString("right edge at %1, not %2 (image %3 wide); ").arg(right).arg(wantRight).arg(image.width());
    if (qAbs(bottom - wantBottom) > kEdgeSlackPx)
        wrong += QString("bottom edge at %1, not %2 (image %3 high)").arg(bottom).arg(wantBottom).arg(image.height());
    return wrong;
}

std::unique_ptr<QWidget> make_window(const QString &kind, QWidget **panel)
{
    std::unique_ptr<QWidget> w;
    if (kind == "main") {
        w = std::make_unique<MainWindow>();
        *panel = w->findChild<QWidget *>("wd_Background");
    } else if (kind == "card") {
        _st_DevCardDialog_Cfg cfg = unit_cfg("/dev/pts/nonexistent", 0, "v1.0.0.0", "v1.0.0", "H001");
        w = std::make_unique<DevCardDialog>(cfg, nullptr);
        *panel = w->findChild<QWidget *>("wd_Background");
    } else {
        auto notice = std::make_unique<NoticeDialog>();
        notice->set_notice_page(NoticeDialog::NOTICE_PAGE_UPDATE);
        *panel = notice->findChild<QWidget *>("frame_Panel");
        w = std::move(notice);
    }
    w->show();
    return w;
}
} // namespace

class TestUiScale : public QObject
{
    Q_OBJECT

    std::unique_ptr<AppDir> m_app;

private slots:
    void initTestCase()
    {
        // Discovery looks at no port of this machine and finds no 2.4 GHz device.
        qputenv("BREVANT_ONLY_EXTRA_PORTS", "1");
        qputenv("BREVANT_EXTRA_PORTS", "");
        m_app = std::make_unique<AppDir>();
        m_app->settings(1, "LocalUpgrade=1\nLanguage=1\n");
    }

    void cleanupTestCase() { m_app.reset(); }

    void panelInside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qreal>("ratio");
        for (const char *kind : {"main", "card", "notice"}) {
            for (qreal ratio : {1.0, 1.25, 1.5, 1.75, 2.0})
                QTest::addRow("%s %d%%", kind, qRound(ratio * 100)) << QString(kind) << ratio;
        }
    }

    // Drawn at each ratio into a picture of that ratio, as a screen of that
    // scale draws the window.
    void panelInside()
    {
        QFETCH(QString, kind);
        QFETCH(qreal, ratio);
        QWidget *panel = nullptr;
        std::unique_ptr<QWidget> w = make_window(kind, &panel);
        QVERIFY(panel);
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const QRect inWindow(panel->mapTo(w.get(), QPoint(0, 0)), panel->size());
        // Twice: the second drawing reuses what the first one cached.
        for (int pass = 0; pass < 2; ++pass) {
            const QString wrong = check_panel(render_at(w.get(), ratio), inWindow);
            QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        }
        w->close();
    }

    void panelInsideOnThisScreen_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"main", "card", "notice"})
            QTest::newRow(kind) << QString(kind);
    }

    // The window's own picture on the screen it is shown on (scaled by
    // QT_SCALE_FACTOR when the test runs under it).
    void panelInsideOnThisScreen()
    {
        QFETCH(QString, kind);
        QWidget *panel = nullptr;
        std::unique_ptr<QWidget> w = make_window(kind, &panel);
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const QImage image = w->grab().toImage();
        const qreal wanted = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                                 ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                                 : 1.0;
        QCOMPARE(image.devicePixelRatio(), wanted);
        const QRect inWindow(panel->mapTo(w.get(), QPoint(0, 0)), panel->size());
        const QString wrong = check_panel(image, inWindow);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
        w->close();
    }
};

QTEST_MAIN(TestUiScale)
#include "test_uiscale.moc"
