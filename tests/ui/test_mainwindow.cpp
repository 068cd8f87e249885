// The main window on the offscreen platform, driven by object name: its
// form, the typed entry to the settings editor, the language button, the
// download directory, the waiting dots; and quitting, which must end at once
// whatever the device flow is doing (in-process with a watchdog, and the real
// program ended by a signal).
#include <QDesktopServices>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "app/settingmanage.h"
#include "cardfixture.h"
#include "support/descriptors.h"
#include "support/simunit.h"
#include "discovery/uartprobe.h"
#include "hid/hidupgradejob.h"
#include "package/upgradedirlock.h"
#include "ui/cachedshadoweffect.h"
#include "ui/devcarddialog.h"
#include "ui/mainwindow.h"
#include "ui/noticedialog.h"
#include "ui/settingsfiledialog.h"
#include "ui/uimanage.h"
#include "ui/windowchrome.h"
#include "unit_config.h"
#include "unit_simulator.h"

using namespace cardtest;
using testsupport::openDescriptors;
using testsupport::SimUnit;

namespace {
// Hang guards only, never timing checks.
constexpr int kQuitGuardMs = 30000;    // destroying the window (ASan/TSan builds are slow)
constexpr int kFlowGuardMs = 60000;    // a unit found, a card on its page
constexpr int kProcessGuardMs = 120000;
constexpr int kNoticePollMs = 20;

const char kHd[] = "H001";
const Versions kNewMcu{"v2.0.0.0", "v1.0.0", "v2.0.0.1", "v1.0.1"};
const char kUnitItems[] = "type=k3720-BS,mcu=v1.0.0.0,hd=H001,avd=v1.0.0,role=0";
const char kProgram[] = BREVANT_BUILD_DIR "/BrevantSE_Headset_Upgrade";

// Aborts the test program when a step has not ended within its bound, so a
// hang shows as a failure with its name instead of a test time-out.
class Watchdog
{
public:
    Watchdog(const char *what, int ms)
        : m_thread([this, what, ms] {
              std::unique_lock<std::mutex> lock(m_lock);
              if (!m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_done; })) {
                  std::fprintf(stderr, "HANG: %s did not end within %d ms\n", what, ms);
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

QList<DevCardDialog *> open_cards()
{
    return UiManage::get_instance()->cards();
}

int live_cards()
{
    int n = 0;
    for (QWidget *w : QApplication::allWidgets())
        if (qobject_cast<DevCardDialog *>(w))
            ++n;
    return n;
}

QString upgrade_dir(const AppDir &app)
{
    return app.path() + "/Upgrade";
}

QByteArray read_log(const QString &dir)
{
    QFile f(dir + "/debuglog.txt");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

    QUrl m_opened;
    std::unique_ptr<AppDir> m_app;

    std::unique_ptr<MainWindow> makeWindow()
    {
        auto w = std::make_unique<MainWindow>();
        w->show();
        return w;
    }

    template <class T> static T *child(QWidget *w, const char *name)
    {
        return w->findChild<T *>(QLatin1String(name));
    }

    int language() { return SettingManage::get_instance()->settings_get("Config/Language").toInt(); }

    // Ends a window as the program does once its event loop has returned,
    // aborting the whole test if that hangs.
    void destroyGuarded(std::unique_ptr<MainWindow> &w, const char *what)
    {
        Watchdog guard(what, kQuitGuardMs);
        w->close();
        w.reset();
    }

    std::atomic<bool> m_announcing{false};

public slots:
    void openUrl(const QUrl &url) { m_opened = url; }
    // Called on the scanning thread just before its blocking delivery.
    void announced() { m_announcing.store(true); }

private slots:
    void init()
    {
        m_app = std::make_unique<AppDir>();
        m_app->settings(1, "LocalUpgrade=1\nLanguage=0\n");
        m_opened = QUrl();
    }

    void cleanup()
    {
        QCOMPARE(live_cards(), 0);
        m_app.reset();
    }

    void cleanupTestCase()
    {
        hid_upgrade_job_release();
        UartProbe::destroy_instance();
    }

    void formAndLook()
    {
        auto w = makeWindow();
        QCOMPARE(w->size(), QSize(610, 330));
        QCOMPARE(w->minimumSize(), w->maximumSize());
        QVERIFY(w->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(w->testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(w->windowTitle(), QString("Brevant SE"));
        QVERIFY(!w->windowIcon().isNull());
        // Frame, dragging and background come from the chrome the cards share.
        QCOMPARE(w->findChildren<WindowChrome *>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
        for (const char *name : {"frame", "pb_Language", "pb_Minimize", "pb_Close", "stackedWidget", "pg_main",
                                 "lb_check_dev_link", "pb_product_link", "lb_ProductName", "label"})
            QVERIFY2(w->findChild<QWidget *>(name), name);
        QVERIFY(child<QWidget>(w.get(), "frame")->height() >= 48);
        QCOMPARE(child<QPushButton>(w.get(), "pb_Language")->size(), QSize(32, 32));
        QVERIFY(child<QPushButton>(w.get(), "pb_Close")->width() >= 32);
        QCOMPARE(child<QPushButton>(w.get(), "pb_Close")->accessibleName(), QString("Close"));
        QCOMPARE(child<QPushButton>(w.get(), "pb_Minimize")->accessibleName(), QString("Minimize"));
        QCOMPARE(child<QPushButton>(w.get(), "pb_Language")->text(), QString("EN"));
        QCOMPARE(child<QLabel>(w.get(), "lb_ProductName")->text(), QString("Brevant SE"));
        QCOMPARE(child<QPushButton>(w.get(), "pb_product_link")->text(), QString::fromUtf8("点击了解更多"));
        QVERIFY(child<QLabel>(w.get(), "lb_check_dev_link")->text().startsWith(QString::fromUtf8("请连接设备")));
        QCOMPARE(child<QLabel>(w.get(), "label")->pixmap(Qt::ReturnByValue).size(), QSize(220, 220));
        auto *stack = child<QStackedWidget>(w.get(), "stackedWidget");
        QCOMPARE(stack->count(), 1);
        QVERIFY(stack->width() >= 600 && stack->height() >= 272);
        // The rounded background sits below the form, inset for its shadow.
        auto *background = child<QWidget>(w.get(), "wd_Background");
        QVERIFY(background);
        QCOMPARE(background->geometry(), QRect(5, 5, 600, 320));
        QCOMPARE(w->children().indexOf(background) < w->children().indexOf(w->centralWidget()), true);
        auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(background->graphicsEffect());
        QVERIFY(shadow);
        QCOMPARE(shadow->color(), QColor("#444444"));
        QCOMPARE(shadow->blurRadius(), 10.0);
        destroyGuarded(w, "idle window");
    }

    // Each string is typed, "\n" standing for Return; whether the editor is
    // open afterwards.
    void editorKeySequence_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("opens");
        QTest::newRow("sequence then other keys") << "abKT482xyz\n" << true;
        QTest::newRow("sequence alone") << "KT482\n" << true;
        QTest::newRow("return alone") << "\n" << false;
        QTest::newRow("case matters") << "kt482\n" << false;
        QTest::newRow("incomplete") << "KT48\n" << false;
        QTest::newRow("split by return") << "KT4\n82\n" << false;
        QTest::newRow("return empties the buffer") << "KT482\n\n" << true;
    }

    void editorKeySequence()
    {
        QFETCH(QString, typed);
        QFETCH(bool, opens);
        auto w = makeWindow();
        const QStringList chunks = typed.split('\n');
        for (int i = 0; i < chunks.size(); ++i) {
            QTest::keyClicks(w.get(), chunks.at(i));
            if (i + 1 < chunks.size())
                QTest::keyClick(w.get(), Qt::Key_Return);
        }
        QCOMPARE(w->findChildren<SettingsFileDialog *>().size(), opens ? 1 : 0);
        QPointer<SettingsFileDialog> editor = w->settings_file_dialog();
        QCOMPARE(!editor.isNull(), opens);
        if (editor) {
            QVERIFY(editor->isVisible());
            QVERIFY(editor->isModal());
            QVERIFY(editor->testAttribute(Qt::WA_DeleteOnClose));
            QCOMPARE(editor->windowTitle(), QString::fromUtf8("ini文件编辑"));
            QVERIFY(click(editor, "pb_Cancle"));
            QTRY_VERIFY(editor.isNull());
        }
        destroyGuarded(w, "editor window");
    }

    void closingTheWindowClosesTheEditor()
    {
        auto w = makeWindow();
        QTest::keyClicks(w.get(), "KT482");
        QTest::keyClick(w.get(), Qt::Key_Enter);
        QPointer<SettingsFileDialog> editor = w->settings_file_dialog();
        QVERIFY(editor);
        w->close();
        QVERIFY(!editor->isVisible());
        QTRY_VERIFY(editor.isNull());
        destroyGuarded(w, "window with its editor");
    }

    void languageButtonCycles_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<QList<int>>("values");
        QTest::addColumn<QStringList>("buttons");
        QTest::newRow("0 1 2 0") << 0 << QList<int>{1, 2, 0} << QStringList{"RU", "CN", "EN"};
        QTest::newRow("7 stays Russian") << 7 << QList<int>{7, 7, 7} << QStringList{"CN", "CN", "CN"};
    }

    void languageButtonCycles()
    {
        QFETCH(int, start);
        QFETCH(QList<int>, values);
        QFETCH(QStringList, buttons);
        m_app->settings(1, QString("LocalUpgrade=1\nLanguage=%1\n").arg(start));
        auto w = makeWindow();
        auto *label = child<QLabel>(w.get(), "lb_check_dev_link");
        const QMap<QString, QString> waiting{{"EN", QString::fromUtf8("请连接设备")},
                                             {"RU", "Please connect the headset"},
                                             {"CN", QString::fromUtf8("Подключите устройство")}};
        for (int i = 0; i < values.size(); ++i) {
            QVERIFY(click(w.get(), "pb_Language"));
            QCOMPARE(language(), values.at(i));
            QTRY_COMPARE(text_of(w.get(), "pb_Language"), buttons.at(i));
            QVERIFY2(label->text().startsWith(waiting.value(buttons.at(i))), qPrintable(label->text()));
            QCOMPARE(text_of(w.get(), "pb_product_link").isEmpty(), false);
        }
        destroyGuarded(w, "language window");
    }

    void downloadDirectory_data()
    {
        QTest::addColumn<int>("localUpgrade");
        QTest::addColumn<bool>("inUse");   // another run (a command-line upgrade) holds the directory
        QTest::newRow("local upgrade keeps the package") << 1 << false;
        QTest::newRow("otherwise emptied at start and close") << 0 << false;
        QTest::newRow("a run upgrading from it keeps it") << 0 << true;
    }

    void downloadDirectory()
    {
        QFETCH(int, localUpgrade);
        QFETCH(bool, inUse);
        m_app->settings(1, QString("LocalUpgrade=%1\n").arg(localUpgrade));
        std::unique_ptr<UpgradeDirLock> otherRun;
        if (inUse) {
            otherRun = std::make_unique<UpgradeDirLock>(UpgradeDirLock::Shared, 0, nullptr,
                                                        m_app->path() + "/Upgrade.lock");
            QVERIFY(otherRun->owns());
        }
        const bool kept = localUpgrade == 1 || inUse;
        const QString marker = upgrade_dir(*m_app) + "/Upgrade_pack/K3720_upg.ini";
        auto writeMarker = [&] {
            QDir().mkpath(QFileInfo(marker).absolutePath());
            QFile f(marker);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[upgrade]\n");
        };
        writeMarker();
        auto w = makeWindow();
        QCOMPARE(QFile::exists(marker), kept);
        QVERIFY(QDir(upgrade_dir(*m_app)).exists());
        writeMarker();
        w->close();
        QCOMPARE(QFile::exists(marker), kept);
        QVERIFY(QDir(upgrade_dir(*m_app)).exists());
        QVERIFY(text_of(w.get(), "lb_check_dev_link").startsWith(QString::fromUtf8("正在退出")));
        destroyGuarded(w, "closed window");
    }

    // The waiting text gains a dot per tick up to three, then starts again.
    void waitingDotsCycle()
    {
        auto w = makeWindow();
        auto *timer = w->findChild<QTimer *>("tm_Dots");
        QVERIFY(timer);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 500);
        auto *label = child<QLabel>(w.get(), "lb_check_dev_link");
        const QString before = label->text();
        QTRY_VERIFY(label->text() != before); // the real timer ticks

        timer->stop();
        const QString prompt = QString::fromUtf8("请连接设备");
        QStringList seen;
        for (int i = 0; i < 8; ++i) {
            QVERIFY(QMetaObject::invokeMethod(w.get(), "_dots_tick"));
            seen << label->text().mid(prompt.size());
            QVERIFY(label->text().startsWith(prompt));
        }
        // Whatever tick the real timer left it on, the cycle follows.
        const QStringList cycle{"", ".", "..", "..."};
        const int first = cycle.indexOf(seen.first());
        QVERIFY(first >= 0);
        for (int i = 0; i < seen.size(); ++i)
            QCOMPARE(seen.at(i), cycle.at((first + i) % 4));
        destroyGuarded(w, "dots window");
    }

    // Each dot repaints the prompt over the shadowed background; the shadow
    // is blurred once, not on every tick, and looks as the plain effect does.
    void dotsDoNotBlurTheShadowAgain()
    {
        auto w = makeWindow();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->findChild<QTimer *>("tm_Dots")->stop();
        auto *background = child<QWidget>(w.get(), "wd_Background");
        auto *shadow = qobject_cast<CachedShadowEffect *>(background->graphicsEffect());
        QVERIFY(shadow);
        w->repaint();
        QTRY_VERIFY(shadow->renders() >= 1);
        const int renders = shadow->renders();
        auto *label = child<QLabel>(w.get(), "lb_check_dev_link");
        QSet<QString> shown;
        for (int i = 0; i < 4; ++i) {
            QVERIFY(QMetaObject::invokeMethod(w.get(), "_dots_tick"));
            shown.insert(label->text());
            label->repaint();
        }
        QCOMPARE(shown.size(), 4);
        QCOMPARE(shadow->renders(), renders);

        const QImage cached = w->grab().toImage();
        auto *plain = new QGraphicsDropShadowEffect;
        plain->setOffset(shadow->offset());
        plain->setColor(shadow->color());
        plain->setBlurRadius(shadow->blurRadius());
        background->setGraphicsEffect(plain);
        QCOMPARE(w->grab().toImage(), cached);
        destroyGuarded(w, "shadow window");
    }

    void productLinkOpensThePage()
    {
        QDesktopServices::setUrlHandler("https", this, "openUrl");
        auto w = makeWindow();
        QVERIFY(click(w.get(), "pb_product_link"));
        QDesktopServices::unsetUrlHandler("https");
        QCOMPARE(m_opened.scheme(), QString("https"));
        QVERIFY(!m_opened.host().isEmpty());
        destroyGuarded(w, "link window");
    }

    // Without a pointer: Tab visits the language button, the title-bar
    // buttons and the product link; Space presses the one with the focus;
    // the editor's key sequence still works while a button has the focus.
    // Keys go to the window, which hands them to the focused widget.
    void keyboard()
    {
        QDesktopServices::setUrlHandler("https", this, "openUrl");
        auto w = makeWindow();
        w->activateWindow();
        QWindow *window = w->windowHandle();
        QStringList visited;
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(window, Qt::Key_Tab);
            visited << (w->focusWidget() ? w->focusWidget()->objectName() : QString());
        }
        visited.sort();
        QCOMPARE(visited, QStringList({"pb_Close", "pb_Language", "pb_Minimize", "pb_product_link"}));
        while (w->focusWidget()->objectName() != "pb_product_link")
            QTest::keyClick(window, Qt::Key_Tab);
        QTest::keyClick(window, Qt::Key_Space);
        QTRY_COMPARE(m_opened.scheme(), QString("https"));
        QDesktopServices::unsetUrlHandler("https");

        while (w->focusWidget()->objectName() != "pb_Language")
            QTest::keyClick(window, Qt::Key_Tab);
        const int before = language();
        QTest::keyClick(window, Qt::Key_Space);
        QTRY_COMPARE(language(), (before + 1) % 3);

        for (char c : QByteArray("KT482"))
            QTest::keyClick(window, c);
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(w->settings_file_dialog());
        QCOMPARE(language(), (before + 1) % 3);   // Return pressed no button
        QVERIFY(click(w->settings_file_dialog(), "pb_Cancle"));
        destroyGuarded(w, "keyboard window");
    }

    void minimiseAndBack()
    {
        auto w = makeWindow();
        QVERIFY(click(w.get(), "pb_Minimize"));
        QVERIFY(!(w->windowFlags() & Qt::FramelessWindowHint));
        QVERIFY(w->windowState() & Qt::WindowMinimized);
        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(w.get(), &activate);
        QVERIFY(w->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(w->isVisible());
        QVERIFY(click(w.get(), "pb_Close"));
        QVERIFY(!w->isVisible());
        destroyGuarded(w, "minimised window");
    }

    // A unit hides the window while its card is open; closing the card shows
    // the window again, once.
    void cardHidesTheWindow()
    {
        SimUnit unit(SimUnit::Published);
        QVERIFY(unit.start(kUnitItems));
        auto w = makeWindow();
        QSignalSpy allClosed(UiManage::get_instance(), &UiManage::signal_UiList_all_finished);
        QTRY_COMPARE_WITH_TIMEOUT(open_cards().size(), 1, kFlowGuardMs);
        QTRY_VERIFY(!w->isVisible());
        QPointer<DevCardDialog> card = open_cards().at(0);
        QCOMPARE(card->cfg().ComName, unit.path());
        QVERIFY(click(card, "pb_Close"));
        QCOMPARE(allClosed.count(), 1);
        QVERIFY(w->isVisible());
        QTRY_VERIFY(card.isNull());
        destroyGuarded(w, "window after its card");
    }

    // Quitting while discovery's scanning thread sits in its blocking
    // announcement: no card is opened on the way out and nothing hangs.
    void quitWhileAUnitIsAnnounced()
    {
        SimUnit unit(SimUnit::Published);
        QVERIFY(unit.start(kUnitItems));
        const int simulatorOwn = openDescriptors(unit.path());
        m_announcing.store(false);
        // Connected first, so it runs before the manager's blocking delivery.
        auto watch = connect(UartProbe::get_instance(), SIGNAL(signal_find_dev()), this, SLOT(announced()),
                             Qt::DirectConnection);
        auto w = makeWindow();
        QElapsedTimer guard;
        guard.start();
        // No events are processed here, as after the end of the event loop.
        while (!m_announcing.load() && guard.elapsed() < kFlowGuardMs)
            QThread::msleep(10);
        disconnect(watch);
        QVERIFY(m_announcing.load());
        destroyGuarded(w, "quit during an announcement");
        QCOMPARE(live_cards(), 0);
        QVERIFY(UiManage::get_instance()->list_is_empty());
        QCOMPARE(openDescriptors(unit.path()), simulatorOwn);
    }

    void quitWithCardsOpen()
    {
        SimUnit unit(SimUnit::Published);
        QVERIFY(unit.start(kUnitItems));
        auto w = makeWindow();
        QTRY_COMPARE_WITH_TIMEOUT(open_cards().size(), 1, kFlowGuardMs);
        QPointer<DevCardDialog> card = open_cards().at(0);
        destroyGuarded(w, "quit with a card open");
        // Deleted on the way out, not left to an event loop that has ended.
        QVERIFY(card.isNull());
        QVERIFY(UiManage::get_instance()->list_is_empty());
    }

    // Every button of the window is the widget a pointer at its centre reaches.
    void buttonsAreOnTopAtTheirCentres()
    {
        auto w = makeWindow();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        int checked = 0;
        for (QPushButton *b : w->findChildren<QPushButton *>()) {
            if (!b->isVisible())
                continue;
            QVERIFY2(widget_at_centre(b) == b, qPrintable(b->objectName()));
            ++checked;
        }
        QCOMPARE(checked, 4);
    }

    // The quit question during an upgrade: "是" ends the upgrade and the
    // program; "否" keeps the card, and the program ends once it closes.
    void quitDuringAnUpgrade_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("yes: the engine stops") << "pb_Yes";
        QTest::newRow("no: ends after the card") << "pb_No";
        QTest::newRow("quit signal: not asked") << "";
    }

    void quitDuringAnUpgrade()
    {
        QFETCH(QString, answer);
        write_headset_package(upgrade_dir(*m_app), kHd, kNewMcu);
        SimUnit unit(SimUnit::Published);
        QVERIFY(unit.start(kUnitItems));
        const int simulatorOwn = openDescriptors(unit.path());
        auto w = makeWindow();
        QTRY_COMPARE_WITH_TIMEOUT(open_cards().size(), 1, kFlowGuardMs);
        QPointer<DevCardDialog> card = open_cards().at(0);
        QTRY_COMPARE_WITH_TIMEOUT(page(card), 1, kFlowGuardMs);
        // The unit stops answering: the engine waits on page 3 for a while.
        unit.set_option("silent-after", "0");
        {
            NoticeAnswer confirm("pb_Yes_2");
            QVERIFY(click(card, "pb_Upgrade"));
            QTRY_VERIFY(confirm.answered());
        }
        QCOMPARE(page(card), 3);
        if (answer.isEmpty()) {
            // As main() does on SIGINT/SIGTERM.
            {
                Watchdog guard("quit signal during an upgrade", kQuitGuardMs);
                w->close_without_asking();
                w.reset();
            }
            QVERIFY(card.isNull());
            QVERIFY(openDescriptors(unit.path()) <= simulatorOwn);
            return;
        }
        NoticeAnswer quit(answer.toLatin1().constData());
        if (answer == "pb_No") {
            // The user keeps the upgrade; the unit is then unplugged.
            QTimer::singleShot(0, [&quit, &unit] {
                auto *poll = new QTimer;
                QObject::connect(poll, &QTimer::timeout, [poll, &quit, &unit] {
                    if (!quit.answered())
                        return;
                    poll->deleteLater();
                    unit.unplug();
                });
                poll->start(kNoticePollMs);
            });
        }
        destroyGuarded(w, "quit during an upgrade");
        QVERIFY(quit.answered());
        QVERIFY(card.isNull());
        // The engine went with its card and let go of the unit's port.
        QVERIFY(openDescriptors(unit.path()) <= simulatorOwn);
    }

    // The real program ends on SIGTERM and SIGINT, with a card open too.
    void programEndsOnSignal_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("withUnit");
        QTest::newRow("SIGTERM with a card open") << int(SIGTERM) << true;
        QTest::newRow("SIGINT while waiting") << int(SIGINT) << false;
    }

    void programEndsOnSignal()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, withUnit);
        QVERIFY(QFile::exists(kProgram));
        std::unique_ptr<SimUnit> unit;
        if (withUnit) {
            unit = std::make_unique<SimUnit>(SimUnit::Published);
            QVERIFY(unit->start(kUnitItems));
        }
        const QString dir = QDir::current().absoluteFilePath(QString("program_%1").arg(signalNumber));
        QDir(dir).removeRecursively();
        QVERIFY(QDir().mkpath(dir));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("BREVANT_APP_DIR", m_app->path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir);
        p.start(kProgram, QStringList());
        QVERIFY(p.waitForStarted(kProcessGuardMs));
        const QByteArray ready = withUnit ? "Add a DevCardDialog:" : "app build  time is";
        QElapsedTimer guard;
        guard.start();
        while (!read_log(dir).contains(ready) && p.state() == QProcess::Running && guard.elapsed() < kProcessGuardMs)
            QTest::qWait(50);
        QVERIFY2(read_log(dir).contains(ready), read_log(dir).right(2000).constData());
        ::kill(pid_t(p.processId()), signalNumber);
        const bool ended = p.waitForFinished(kProcessGuardMs);
        if (!ended) {
            p.kill();
            p.waitForFinished();
        }
        QVERIFY(ended);
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        const QByteArray log = read_log(dir);
        QVERIFY(log.contains("Quit signal received"));
        if (withUnit)
            QVERIFY(log.contains("DevCardDialog finished:"));
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
