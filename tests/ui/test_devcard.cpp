// The device card driven through its real widgets against the unit
// simulator, the simulated 2.4 GHz device and the local update server.
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <mutex>

#include "support/serverprocess.h"
#include "app/settingmanage.h"
#include "cardfixture.h"
#include "support/descriptors.h"
#include "support/simunit.h"
#include "support/testshard.h"
#include "hid_sim.h"
#include "hid/hidapi_table.h"
#include "hid/hidupgradejob.h"
#include "hid/upgradehid.h"
#include "history/upgradehistory.h"
#include "ui/devcarddialog.h"
#include "ui/noticedialog.h"
#include "unit_config.h"
#include "upgrade/upgradedev.h"
#include "unit_simulator.h"

using namespace cardtest;
using testsupport::openDescriptors;
using testsupport::SimUnit;

namespace {
// Hang guards only: a full simulated upgrade takes a few seconds.
constexpr int kPageGuardMs = 30000;
constexpr int kUpgradeGuardMs = 120000;
const char kHd[] = "H001";
const char kUnitMcu[] = "v1.0.0.0";
const char kUnitAvd[] = "v1.0.0";
const Versions kNewMcu{"v2.0.0.0", "v1.0.0", "v2.0.0.1", "v1.0.1"};
const Versions kSame{"v1.0.0.0", "v1.0.0", "v1.0.0.0", "v1.0.0"};

// A master reports the package's MCU version once its burn completed (a
// slave, switched to master by the tests, keeps its versions, as kSame has).
std::string unit_items(int role = 0)
{
    const QString items = QString("type=k3720-BS,mcu=%1,hd=%2,avd=%3,role=%4").arg(kUnitMcu, kHd, kUnitAvd).arg(role);
    return (role == 0 ? items + ",new-mcu=" + kNewMcu.bsMcu : items).toStdString();
}

// Source, result and failed step of each record in the upgrade history.
QStringList history_of(const QString &appDir)
{
    QStringList runs;
    for (const UpgradeHistory::Line &l : UpgradeHistory(appDir + "/history.jsonl").read(nullptr))
        runs << l.record.source + ' ' + l.record.result + ' ' + l.record.failed_step;
    return runs;
}

// Progress values the bar showed, in order.
struct ProgressLog
{
    QList<int> values;
    void attach(QWidget *card)
    {
        auto *bar = card->findChild<QProgressBar *>("pgbr_Upg");
        QObject::connect(bar, &QProgressBar::valueChanged, bar, [this](int v) { values << v; });
    }
    bool rising_to_100() const
    {
        for (int i = 1; i < values.size(); ++i)
            if (values[i] < values[i - 1])
                return false;
        return !values.isEmpty() && values.last() == 100;
    }
};
} // namespace

// The card's engine, for a test that waits for its thread without letting
// the card hear the result.
class DevCardDialogTest
{
public:
    static UpgradeDev *engine(DevCardDialog *card) { return card->m_engine; }
};

namespace {
// Steps run one after the other from the event loop, each once its
// condition holds. A step that runs a nested event loop does not hold up
// the steps after it.
class Script : public QObject
{
public:
    Script()
    {
        connect(&m_timer, &QTimer::timeout, this, &Script::poll);
        m_timer.start(20);
    }
    void then(std::function<bool()> when, std::function<void()> act) { m_steps.append({when, act}); }
    bool done() const { return m_at == m_steps.size(); }

private:
    void poll()
    {
        if (m_at >= m_steps.size() || !m_steps[m_at].first())
            return;
        const std::function<void()> act = m_steps[m_at++].second;
        act();
    }

    QList<QPair<std::function<bool()>, std::function<void()>>> m_steps;
    int m_at = 0;
    QTimer m_timer;
};

NoticeDialog *notice_of(QWidget *card) { return card->findChild<NoticeDialog *>(); }
QPushButton *button_of(QWidget *w, const char *name) { return w->findChild<QPushButton *>(name); }
} // namespace

class TestDevCard : public QObject
{
    Q_OBJECT

    std::unique_ptr<DevCardDialog> make_card(_st_DevCardDialog_Cfg cfg)
    {
        auto card = std::make_unique<DevCardDialog>(cfg, nullptr);
        card->show();
        return card;
    }

private slots:
    void initTestCase() { QVERIFY(QFile::exists(BREVANT_BUILD_DIR "/brevantse-updateserver")); }

    void init() { BREVANT_SHARD_ROW(); }

    void cleanupTestCase() { hid_upgrade_job_release(); }

    // The whole road of a serial unit: checking, offer, confirmation,
    // progress, success, the new version on the first page.
    void serialUpgradeFromTheServer()
    {
        AppDir app;
        QTemporaryDir served;
        write_headset_package(served.path(), kHd, kNewMcu);
        ServerProcess server;
        const quint16 port = server.start({"--package", served.path()});
        QVERIFY(port);
        app.settings(port);
        SimUnit unit(SimUnit::Private);
        QVERIFY(unit.start(unit_items()));

        auto card = make_card(unit_cfg(unit.path(), 0, kUnitMcu, kUnitAvd, kHd));
        QCOMPARE(page(card.get()), 2);
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 1, kPageGuardMs);
        QCOMPARE(text_of(card.get(), "lb_LatestVersion"), QString("v2.0.0.0"));
        QVERIFY(text_of(card.get(), "lb_CurrentVersion").endsWith(kUnitMcu));

        // Declining the question changes nothing.
        {
            NoticeAnswer answer("pb_No_2");
            QVERIFY(click(card.get(), "pb_Upgrade"));
        }
        QCOMPARE(page(card.get()), 1);

        ProgressLog progress;
        progress.attach(card.get());
        {
            NoticeAnswer answer("pb_Yes_2");
            QVERIFY(click(card.get(), "pb_Upgrade"));
        }
        QCOMPARE(page(card.get()), 3);
        QVERIFY(!card->findChild<QPushButton *>("pb_Close")->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 4, kUpgradeGuardMs);
        QVERIFY2(progress.rising_to_100(), qPrintable(QString::number(progress.values.size())));
        QVERIFY(card->findChild<QPushButton *>("pb_Close")->isVisible());
        QCOMPARE(text_of(card.get(), "lb_UpgOkVersion"), QString("v2.0.0.0/v1.0.0"));
        const QList<UpgradeHistory::Line> runs = UpgradeHistory(app.path() + "/history.jsonl").read(nullptr);
        QCOMPARE(runs.size(), 1);
        QVERIFY(runs[0].record.verified);
        QCOMPARE(runs[0].record.mcu_after, QString("v2.0.0.0"));

        QVERIFY(click(card.get(), "pb_UpgOk"));
        QCOMPARE(page(card.get()), 0);
        QVERIFY(text_of(card.get(), "lb_CurrentVersion_2").endsWith("v2.0.0.0"));
    }

    // A refused upgrade offers a retry; "否" goes back to the offer.
    void failedUpgradeRetries()
    {
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", kHd, kNewMcu);
        app.settings(1, "LocalUpgrade=1\n");
        SimUnit unit(SimUnit::Private);
        QVERIFY(unit.start(unit_items() + ",refuse-packet=1"));
        auto card = make_card(unit_cfg(unit.path(), 0, kUnitMcu, kUnitAvd, kHd));
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 1, kPageGuardMs);

        {
            NoticeAnswer answer("pb_Yes_2");
            QVERIFY(click(card.get(), "pb_Upgrade"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 5, kUpgradeGuardMs);
        QVERIFY(click(card.get(), "pb_No"));
        QCOMPARE(page(card.get()), 1);

        {
            NoticeAnswer answer("pb_Yes_2");
            QVERIFY(click(card.get(), "pb_Upgrade"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 5, kUpgradeGuardMs);
        unit.set_option("refuse-packet", "-1");
        QVERIFY(click(card.get(), "pb_Yes"));
        QCOMPARE(page(card.get()), 3);
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 4, kUpgradeGuardMs);
        QCOMPARE(history_of(app.path()), QStringList({"card failed MCU stage, packet 1 refused 4 times",
                                                      "card failed MCU stage, packet 1 refused 4 times",
                                                      "card ok "}));
    }

    // A unit that accepted every packet but does not run the package after
    // its restart, or does not come back: the result page is the failure one.
    void lyingUnitFails_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("step");
        QTest::newRow("keeps its old version") << "keep-version=1"
                                               << "flashed, but the unit reports v1.0.0.0 after the restart";
        QTest::newRow("does not come back") << "no-return=1" << "did not come back within 3 s";
    }

    void lyingUnitFails()
    {
        QFETCH(QString, fault);
        QFETCH(QString, step);
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", kHd, kNewMcu);
        app.settings(1, "LocalUpgrade=1\n");
        qputenv("BREVANT_READBACK_WAIT_MS", "3000");
        SimUnit unit(SimUnit::Private);
        QVERIFY(unit.start(unit_items() + "," + fault.toStdString()));
        auto card = make_card(unit_cfg(unit.path(), 0, kUnitMcu, kUnitAvd, kHd));
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 1, kPageGuardMs);
        ProgressLog progress;
        progress.attach(card.get());
        {
            NoticeAnswer answer("pb_Yes_2");
            QVERIFY(click(card.get(), "pb_Upgrade"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 5, kUpgradeGuardMs);
        qunsetenv("BREVANT_READBACK_WAIT_MS");
        QVERIFY(progress.rising_to_100());   // the engine saw every packet accepted
        QCOMPARE(history_of(app.path()), QStringList{"card failed " + step});
        QVERIFY(!UpgradeHistory(app.path() + "/history.jsonl").read(nullptr).at(0).record.verified);
    }

    void serverOutcomes_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("extra");
        QTest::addColumn<int>("page");
        QTest::newRow("no package offered") << QStringList{"--mode", "no-package"} << "" << 0;
        QTest::newRow("server error") << QStringList{"--mode", "fail"} << "" << 6;
        QTest::newRow("unparsable reply") << QStringList{"--mode", "garbage"} << "" << 6;
        QTest::newRow("local upgrade, nothing on disk") << QStringList{} << "LocalUpgrade=1\n" << 6;
        QTest::newRow("versions equal") << QStringList{"--package", "SAME"} << "" << 0;
        QTest::newRow("no record for the unit's hardware") << QStringList{"--package", "OTHERHD"} << "" << 0;
        QTest::newRow("archive without a version file") << QStringList{"--package", "NOINI"} << "" << 6;
        QTest::newRow("archive without a version file, after the timer")
            << QStringList{"--package", "NOINI", "--delay-ms", "1000"} << "" << 6;
    }

    void serverOutcomes()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, extra);
        QFETCH(int, page);
        AppDir app;
        QTemporaryDir served;
        if (options.contains("SAME"))
            write_headset_package(served.path(), kHd, kSame);
        if (options.contains("OTHERHD"))
            write_headset_package(served.path(), "H999", kNewMcu);
        if (options.contains("NOINI")) {
            QDir().mkpath(served.path() + "/Upgrade_pack");
            QFile readme(served.path() + "/Upgrade_pack/readme.txt");
            QVERIFY(readme.open(QIODevice::WriteOnly));
            readme.write("no versions here");
        }
        options.replaceInStrings(QRegularExpression("^(SAME|OTHERHD|NOINI)$"), served.path());
        ServerProcess server;
        const quint16 port = server.start(options);
        QVERIFY(port);
        app.settings(port, extra);
        SimUnit unit(SimUnit::Private);
        QVERIFY(unit.start(unit_items()));
        auto card = make_card(unit_cfg(unit.path(), 0, kUnitMcu, kUnitAvd, kHd));
        QTRY_VERIFY_WITH_TIMEOUT(cardtest::page(card.get()) != 2, kPageGuardMs);
        QCOMPARE(cardtest::page(card.get()), page);
    }

    // After a failed check, the retry asks again and goes on from there.
    void networkRetry()
    {
        AppDir app;
        QTemporaryDir served;
        write_headset_package(served.path(), kHd, kNewMcu);
        auto failing = std::make_unique<ServerProcess>();
        quint16 port = failing->start({"--mode", "fail"});
        QVERIFY(port);
        app.settings(port);
        SimUnit unit(SimUnit::Private);
        QVERIFY(unit.start(unit_items()));
        auto card = make_card(unit_cfg(unit.path(), 0, kUnitMcu, kUnitAvd, kHd));
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 6, kPageGuardMs);
        QCOMPARE(text_of(card.get(), "pb_retry"), QString("重试"));

        ServerProcess good;
        port = good.start({"--package", served.path()});
        QVERIFY(port);
        SettingManage::get_instance()->settings_set("Config/TestNet", QString("http://127.0.0.1:%1").arg(port));
        QVERIFY(click(card.get(), "pb_retry"));
        QCOMPARE(page(card.get()), 2);
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 1, kPageGuardMs);
    }

    // The checking page stays up while the check timer runs, whenever the
    // client answers; a client slower than the timer decides by its result.
    void checkTimerRace_data()
    {
        QTest::addColumn<bool>("slowServer");
        QTest::newRow("result before the timer") << false;
        QTest::newRow("result after the timer") << true;
    }

    void checkTimerRace()
    {
        QFETCH(bool, slowServer);
        AppDir app;
        QTemporaryDir served;
        write_headset_package(served.path(), kHd, kNewMcu);
        ServerProcess server;
        quint16 port = 1;
        if (slowServer) {
            // Four requests of one second each: well past the timer.
            port = server.start({"--package", served.path(), "--delay-ms", "1000"});
            QVERIFY(port);
            app.settings(port);
        } else {
            // Local upgrade: the client reports at once.
            write_headset_package(app.path() + "/Upgrade", kHd, kNewMcu);
            app.settings(port, "LocalUpgrade=1\n");
        }
        SimUnit unit(SimUnit::Private);
        QVERIFY(unit.start(unit_items()));
        auto card = make_card(unit_cfg(unit.path(), 0, kUnitMcu, kUnitAvd, kHd));
        auto *timer = card->findChild<QTimer *>();
        QVERIFY(timer && timer->isActive());
        QList<bool> timerActiveAtChange;
        int pageAtTimer = -1;
        connect(card->findChild<QStackedWidget *>("stackedWidget"), &QStackedWidget::currentChanged, this,
                [&](int) { timerActiveAtChange << timer->isActive(); });
        connect(timer, &QTimer::timeout, this, [&] { pageAtTimer = page(card.get()); });
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 1, kPageGuardMs);
        QCOMPARE(timerActiveAtChange, QList<bool>{false});
        QCOMPARE(pageAtTimer, slowServer ? 2 : 1);
        if (slowServer)
            QVERIFY(server.calls().contains("GET /files/Upgrade_pack.zip"));
    }

    // A serial card closes on its unit's unplug on every page, without
    // asking even while upgrading (the run is recorded as unplugged). The
    // 2.4 GHz card closes likewise, except while upgrading: its device leaves
    // and comes back during its own run.
    void unplugClosesTheCard_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("hid");
        QTest::addColumn<bool>("closes");
        for (int p : {0, 1, 2, 4, 5, 6})
            QTest::newRow(qPrintable(QString("page %1").arg(p))) << p << false << true;
        QTest::newRow("page 3") << 3 << false << true;
        for (int p : {0, 1, 2, 3, 4, 5, 6})
            QTest::newRow(qPrintable(QString("2.4 GHz page %1").arg(p))) << p << true << (p != 3);
    }

    void unplugClosesTheCard()
    {
        QFETCH(int, page);
        QFETCH(bool, hid);
        QFETCH(bool, closes);
        AppDir app;
        app.settings(1, "LocalUpgrade=1\n");
        SimUnit unit(SimUnit::Private);
        QString port = hid ? QString("HID") : QString("/dev/pts/nonexistent");
        const bool running = !hid && page == 3;
        if (running) {
            // A real run, held in its packet retries.
            write_headset_package(app.path() + "/Upgrade", kHd, kNewMcu);
            QVERIFY(unit.start(unit_items() + ",refuse-packet=0"));
            port = unit.path();
        }
        _st_DevCardDialog_Cfg cfg = unit_cfg(port, 0, kUnitMcu, kUnitAvd, kHd);
        QPointer<DevCardDialog> card = new DevCardDialog(cfg, nullptr);
        card->setAttribute(Qt::WA_DeleteOnClose);
        card->show();
        if (running) {
            QTRY_COMPARE_WITH_TIMEOUT(cardtest::page(card.data()), 1, kPageGuardMs);
            NoticeAnswer answer("pb_Yes_2");
            QVERIFY(click(card.data(), "pb_Upgrade"));
        } else {
            card->page_switch(EM_WIDGET_PAGE_t(page));
        }
        QCOMPARE(cardtest::page(card.data()), page);
        QSignalSpy finished(card.data(), &DevCardDialog::signal_Dialog_finished);
        card->slot_dev_move_out("/dev/pts/other");
        QVERIFY(card->isVisible());
        card->slot_dev_move_out(port);
        if (!closes) {
            QVERIFY(card->isVisible());
            QCOMPARE(finished.count(), 0);
            QVERIFY(notice_of(card.data()) == nullptr || !notice_of(card.data())->isVisible());
            delete card.data();
            return;
        }
        QCOMPARE(finished.count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(card.isNull(), kUpgradeGuardMs);
        if (running)
            QCOMPARE(history_of(app.path()), QStringList{"card interrupted unit unplugged during the run"});
    }

    // A close while upgrading asks; "否" keeps the run going to its result,
    // "是" closes the card and stops its engine.
    void closeWhileUpgrading_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::newRow("否 keeps the upgrade") << false;
        QTest::newRow("是 closes and stops") << true;
    }

    void closeWhileUpgrading()
    {
        QFETCH(bool, quit);
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", kHd, kNewMcu);
        app.settings(1, "LocalUpgrade=1\n");
        SimUnit unit(SimUnit::Private);
        // Every packet is refused: the run spends its answer waits, then fails.
        QVERIFY(unit.start(unit_items() + ",refuse-packet=0"));
        // The simulator keeps a descriptor of its own on the terminal.
        const int simulatorDescriptors = openDescriptors(unit.path());
        _st_DevCardDialog_Cfg cfg = unit_cfg(unit.path(), 0, kUnitMcu, kUnitAvd, kHd);
        QPointer<DevCardDialog> card = new DevCardDialog(cfg, nullptr);
        card->setAttribute(Qt::WA_DeleteOnClose);
        card->show();
        QTRY_COMPARE_WITH_TIMEOUT(page(card.data()), 1, kPageGuardMs);
        {
            NoticeAnswer answer("pb_Yes_2");
            QVERIFY(click(card.data(), "pb_Upgrade"));
        }
        QCOMPARE(page(card.data()), 3);
        QSignalSpy finished(card.data(), &DevCardDialog::signal_Dialog_finished);

        NoticeAnswer answer(quit ? "pb_Yes" : "pb_No");
        card->slot_close();
        QTRY_VERIFY(answer.answered());
        if (!quit) {
            QVERIFY(card && card->isVisible());
            QCOMPARE(finished.count(), 0);
            QTRY_COMPARE_WITH_TIMEOUT(page(card.data()), 5, kUpgradeGuardMs);
            delete card.data();
            return;
        }
        QCOMPARE(finished.count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(card.isNull(), kUpgradeGuardMs);
        QCOMPARE(history_of(app.path()), QStringList{"card interrupted card closed during the run"});
        // The engine is gone with the card and has let go of the unit's port.
        QCOMPARE(openDescriptors(unit.path()), simulatorDescriptors);
    }

    // Role switch of a serial unit writes the other role's firmware; the
    // first page then shows the new role.
    void serialRoleSwitch()
    {
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", kHd, kSame);
        app.settings(1, "LocalUpgrade=1\n");
        SimUnit unit(SimUnit::Private);
        QVERIFY(unit.start(unit_items(1)));
        auto card = make_card(unit_cfg(unit.path(), 1, kUnitMcu, kUnitAvd, kHd, 0, 1));
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 0, kPageGuardMs);
        auto *role = card->findChild<QPushButton *>("pb_HeadSetRole_2");
        QCOMPARE(role->property("role").toString(), QString("slave"));
        QCOMPARE(role->text(), QString("从耳机"));

        QVERIFY(click(card.get(), "pb_HeadSetRole_2"));
        QCOMPARE(page(card.get()), 3);
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 4, kUpgradeGuardMs);
        QVERIFY(click(card.get(), "pb_UpgOk"));
        QCOMPARE(page(card.get()), 0);
        QCOMPARE(card->cfg().BsPu, 0);
        QCOMPARE(role->property("role").toString(), QString("master"));
        QCOMPARE(role->text(), QString("主耳机"));
        QVERIFY(text_of(card.get(), "lb_CurrentVersion_2").endsWith(kSame.bsMcu));
    }

    void roleButtonWithoutRoleFunction()
    {
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", kHd, kSame);
        app.settings(1, "LocalUpgrade=1\n");
        auto card = make_card(unit_cfg("/dev/pts/nonexistent", 1, kUnitMcu, kUnitAvd, kHd, 0, 0));
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 0, kPageGuardMs);
        QVERIFY(click(card.get(), "pb_HeadSetRole_2"));
        QCOMPARE(page(card.get()), 0);
    }

    // The 2.4 GHz device: upgrade through IAP across its own re-enumeration,
    // and the role report.
    void hidDevice()
    {
        AppDir app;
        write_hid_package(app.path() + "/Upgrade", "H100", "v9.0.0.0");
        app.settings(1, "LocalUpgrade=1\nMS_Func=1\n");
        cv_hid_set_api(hid_sim_api());
        hid_sim_reset();
        hid_sim_set_delay_ms(50);
        hid_sim_set_mode(HidSimMode::App);
        HidSimIdentity identity;
        identity.new_mcu_ver = "v9.0.0.0";
        hid_sim_set_identity(identity);

        auto card = make_card(unit_cfg("HID", 1, "v1.2.3.4", "other-avd", "H100", 0, 1));
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 1, kPageGuardMs);

        // Role report: exactly one 8-byte write, then back to the same page.
        QVERIFY(click(card.get(), "pb_HeadSetRole"));
        QCOMPARE(page(card.get()), 1);
        QCOMPARE(hid_sim_writes().size(), 1);
        QCOMPARE(hid_sim_writes().first().toHex(' '), QByteArray("01 bb dd 55 01 00 00 32"));

        ProgressLog progress;
        progress.attach(card.get());
        {
            NoticeAnswer answer("pb_Yes_2");
            QVERIFY(click(card.get(), "pb_Upgrade"));
        }
        QCOMPARE(page(card.get()), 3);
        // The device leaves for its boot loader: the card stays.
        card->slot_dev_move_out("HID");
        QVERIFY(card->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 4, kUpgradeGuardMs);
        QVERIFY(progress.rising_to_100());
        // The versions the device reports after its restart.
        QCOMPARE(text_of(card.get(), "lb_UpgOkVersion"), QString("v9.0.0.0"));
        hid_upgrade_job_release();
        cv_hid_set_api(nullptr);
    }

    // A 2.4 GHz run from its card is recorded once, after the device was read
    // back: with the version it reports and whether that is the package's.
    // A device that keeps its old version or does not come back from its
    // restart ends on the failure page.
    void hidDeviceReadBack_data()
    {
        QTest::addColumn<QByteArray>("newMcu");   // reported after the run; empty: keeps v1.2.3.4
        QTest::addColumn<bool>("comesBack");
        QTest::addColumn<QString>("step");        // the failed step; empty: upgraded
        QTest::addColumn<QString>("mcuAfter");
        QTest::newRow("reports the package's version") << QByteArray("v9.0.0.0") << true << QString() << "v9.0.0.0";
        QTest::newRow("keeps its old version")
            << QByteArray() << true << "flashed, but the unit reports v1.2.3.4 after the restart" << "v1.2.3.4";
        QTest::newRow("does not come back")
            << QByteArray("v9.0.0.0") << false << "did not come back within 3 s" << QString();
    }

    void hidDeviceReadBack()
    {
        QFETCH(QByteArray, newMcu);
        QFETCH(bool, comesBack);
        QFETCH(QString, step);
        QFETCH(QString, mcuAfter);
        AppDir app;
        write_hid_package(app.path() + "/Upgrade", "H100", "v9.0.0.0");
        app.settings(1, "LocalUpgrade=1\n");
        qputenv("BREVANT_READBACK_WAIT_MS", "3000");
        cv_hid_set_api(hid_sim_api());
        const auto restore = qScopeGuard([] {
            hid_upgrade_job_release();
            cv_hid_set_api(nullptr);
            qunsetenv("BREVANT_READBACK_WAIT_MS");
        });
        hid_sim_reset();
        hid_sim_set_delay_ms(50);
        HidSimIdentity identity;
        identity.new_mcu_ver = newMcu;
        hid_sim_set_identity(identity);
        HidSimFaults faults;
        faults.never_return = !comesBack;
        hid_sim_set_faults(faults);

        auto card = make_card(unit_cfg("HID", 1, "v1.2.3.4", "", "H100"));
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 1, kPageGuardMs);
        ProgressLog progress;
        progress.attach(card.get());
        {
            NoticeAnswer answer("pb_Yes_2");
            QVERIFY(click(card.get(), "pb_Upgrade"));
        }
        const bool ok = step.isEmpty();
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), ok ? 4 : 5, kUpgradeGuardMs);
        QVERIFY(progress.rising_to_100());   // the job saw every frame accepted
        QCOMPARE(history_of(app.path()), QStringList{ok ? QString("card ok ") : "card failed " + step});
        const UpgradeRecord record = UpgradeHistory(app.path() + "/history.jsonl").read(nullptr).at(0).record;
        QCOMPARE(record.verified, ok);
        QCOMPARE(record.mcu_after, mcuAfter);
        QCOMPARE(record.package_mcu, QString("v9.0.0.0"));
        QCOMPARE(text_of(card.get(), "lb_UpgOkVersion"), ok ? mcuAfter : QString());
        QCOMPARE(card->cfg().McuVer, ok ? mcuAfter : QString("v1.2.3.4"));
    }

    // A card closed while its 2.4 GHz device is being read back records the
    // run once, as interrupted: the job's success alone is no upgrade.
    void hidCardClosedDuringReadBack()
    {
        AppDir app;
        write_hid_package(app.path() + "/Upgrade", "H100", "v9.0.0.0");
        app.settings(1, "LocalUpgrade=1\n");
        cv_hid_set_api(hid_sim_api());
        const auto restore = qScopeGuard([] {
            hid_upgrade_job_release();
            cv_hid_set_api(nullptr);
        });
        hid_sim_reset();
        hid_sim_set_delay_ms(50);
        HidSimFaults faults;
        faults.never_return = true;   // the read-back waits its whole time
        hid_sim_set_faults(faults);

        auto card = make_card(unit_cfg("HID", 1, "v1.2.3.4", "", "H100"));
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 1, kPageGuardMs);
        {
            NoticeAnswer answer("pb_Yes_2");
            QVERIFY(click(card.get(), "pb_Upgrade"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!hid_upgrade_job_running(), kUpgradeGuardMs);
        hid_upgrade_job_release();   // hands the job's result to the card
        QCOMPARE(page(card.get()), 3);
        QVERIFY(history_of(app.path()).isEmpty());
        card.reset();
        QCOMPARE(history_of(app.path()), QStringList{"card interrupted card closed before the unit answered again"});
    }

    // A master gets the report that makes it a slave. The answer is read on
    // the window's thread, so a device that never answers must not hold it:
    // the click returns, and the page stays.
    void hidRoleReportForMaster_data()
    {
        QTest::addColumn<bool>("answers");
        QTest::newRow("device answers") << true;
        QTest::newRow("device silent") << false;
    }

    void hidRoleReportForMaster()
    {
        QFETCH(bool, answers);
        AppDir app;
        app.settings(1, "LocalUpgrade=1\n");
        cv_hid_set_api(hid_sim_api());
        hid_sim_reset();
        hid_sim_set_mode(HidSimMode::App);
        if (!answers) {
            HidSimFaults faults;
            faults.no_answer_cmd = 0x55;
            hid_sim_set_faults(faults);
        }
        auto card = make_card(unit_cfg("HID", 0, "v1", "", "H100", 0, 1));
        card->page_switch(PAGE_LATEST_VERSION);
        QVERIFY(click(card.get(), "pb_HeadSetRole_2"));
        QCOMPARE(page(card.get()), 0);
        QCOMPARE(hid_sim_writes().size(), 1);
        QCOMPARE(hid_sim_writes().first().toHex(' '), QByteArray("01 bb dd 55 01 00 01 33"));
        QCOMPARE(hid_sim_open_handles(), 0);
        cv_hid_set_api(nullptr);
    }

    // An RTX unit shows its country code when the settings ask for it.
    void countryCodeLabel()
    {
        AppDir app;
        app.settings(1, "LocalUpgrade=1\nShowCountryCode=1\n");
        SimUnit unit(SimUnit::Private);
        QVERIFY(unit.start("type=k3720pro-PU,role=1,rtx=1,country=1a"));
        auto card = make_card(unit_cfg(unit.path(), 1, kUnitMcu, kUnitAvd, kHd, 1));
        QCOMPARE(text_of(card.get(), "lb_CountryCode"), QString("Country Code: 0x1a"));
    }

    // Each click moves to the next language; every text follows at once; a
    // value outside the cycle stays Russian.
    void languages()
    {
        AppDir app;
        app.settings(1, "LocalUpgrade=1\nLanguage=0\n");
        auto card = make_card(unit_cfg("/dev/pts/nonexistent", 0, kUnitMcu, kUnitAvd, kHd));
        // Without a manager, relay the change to this card as the manager does.
        connect(card.get(), &DevCardDialog::signal_Translate_Changed, card.get(),
                &DevCardDialog::slot_on_retranslate_this);
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 6, kPageGuardMs);
        QCOMPARE(text_of(card.get(), "pb_Language"), QString("EN"));

        const QStringList buttons{"RU", "CN", "EN"};
        const QStringList retry{"Retry", "Повторить попытку", "重试"};
        for (int i = 0; i < 3; ++i) {
            QVERIFY(click(card.get(), "pb_Language"));
            QCOMPARE(SettingManage::get_instance()->settings_get("Config/Language").toInt(), (i + 1) % 3);
            QTRY_COMPARE(text_of(card.get(), "pb_Language"), buttons[i]);
            QCOMPARE(text_of(card.get(), "pb_retry"), retry[i]);
        }
        SettingManage::get_instance()->settings_set("Config/Language", 7);
        card->slot_on_retranslate_this();
        QTRY_COMPARE(text_of(card.get(), "pb_Language"), QString("CN"));
        QVERIFY(click(card.get(), "pb_Language"));
        QCOMPARE(SettingManage::get_instance()->settings_get("Config/Language").toInt(), 7);
        QTRY_COMPARE(text_of(card.get(), "lb_NetFail"), QString("Не удалось проверить наличие обновления. Повторите попытку."));
        // Shown with the Russian texts, but placed as the last language left it.
        QCOMPARE(card->findChild<QPushButton *>("pb_retry")->geometry(), QRect(238, 188, 120, 44));
    }


    // The questions a card asks take a pointer click on their buttons, in
    // every language, and are drawn above the dimmed card, not under its dimming.
    void questionTakesAPointerClick_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<bool>("quit");
        for (int language : {0, 1, 2}) {
            QTest::newRow(qPrintable(QString("update question, language %1").arg(language))) << language << false;
            QTest::newRow(qPrintable(QString("quit question, language %1").arg(language))) << language << true;
        }
    }

    void questionTakesAPointerClick()
    {
        QFETCH(int, language);
        QFETCH(bool, quit);
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", kHd, kNewMcu);
        app.settings(1, QString("LocalUpgrade=1\nLanguage=%1\n").arg(language));
        _st_DevCardDialog_Cfg cfg = unit_cfg("/dev/pts/nonexistent", 0, kUnitMcu, kUnitAvd, kHd);
        QPointer<DevCardDialog> card = new DevCardDialog(cfg, nullptr);
        card->setAttribute(Qt::WA_DeleteOnClose);
        card->show();
        QVERIFY(QTest::qWaitForWindowExposed(card.data()));
        QTRY_COMPARE_WITH_TIMEOUT(page(card.data()), 1, kPageGuardMs);
        QSignalSpy finished(card.data(), &DevCardDialog::signal_Dialog_finished);
        NoticeGuard guard;
        if (quit) {
            card->page_switch(PAGE_UPGRADING);
            pointer_click(button_of(card.data(), "pb_Upgrade")); // hidden with its page: nothing happens
            card->slot_close();
        } else {
            pointer_click(button_of(card.data(), "pb_Upgrade"));
        }
        const char *yes = quit ? "pb_Yes" : "pb_Yes_2";
        const char *no = quit ? "pb_No" : "pb_No_2";
        QTRY_VERIFY(visible_notice_button(yes));
        for (QPushButton *b : {visible_notice_button(yes), visible_notice_button(no)})
            QCOMPARE(widget_at_centre(b), static_cast<QWidget *>(b));

        // Undimmed: the question shows its own panel colour; the card
        // around it is dimmed.
        QPointer<NoticeDialog> notice = notice_of(card.data());
        const QImage shot = card->grab().toImage();
        const QPoint inPanel = notice->geometry().topLeft() + QPoint(notice->width() / 2, 12);
        QCOMPARE(shot.pixelColor(inPanel), QColor(47, 52, 59));
        const QColor outside = shot.pixelColor(QPoint(20, card->height() / 2));
        QCOMPARE(outside, QColor(0, 3, 9)); // the card's rgb(0, 8, 22) under 60 % black

        pointer_click(visible_notice_button(yes));
        QVERIFY(notice.isNull() || !notice->isVisible()); // a closed card may be gone already
        if (quit) {
            QCOMPARE(finished.count(), 1);
            QTRY_VERIFY(card.isNull());
            return;
        }
        QVERIFY(page(card.data()) != 1); // the upgrade started (and fails: no unit)
        delete card.data();
    }

    // Every button of every page with buttons, and of every question, is the
    // widget a pointer at its centre reaches.
    void buttonsAreOnTopAtTheirCentres_data()
    {
        QTest::addColumn<bool>("notice");
        QTest::addColumn<int>("index");
        for (int p : {0, 1, 4, 5, 6})
            QTest::newRow(qPrintable(QString("card page %1").arg(p))) << false << p;
        for (int n = 0; n <= NoticeDialog::NOTICE_PAGE_UPDATE; ++n)
            QTest::newRow(qPrintable(QString("notice page %1").arg(n))) << true << n;
    }

    void buttonsAreOnTopAtTheirCentres()
    {
        QFETCH(bool, notice);
        QFETCH(int, index);
        AppDir app;
        app.settings(1, "LocalUpgrade=1\n");
        auto card = make_card(unit_cfg("/dev/pts/nonexistent", 0, kUnitMcu, kUnitAvd, kHd, 0, 1));
        QVERIFY(QTest::qWaitForWindowExposed(card.get()));
        // No package: the check ends on page 6; nothing changes the page after that.
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 6, kPageGuardMs);
        NoticeDialog *dialog = notice_of(card.get());
        QList<QPushButton *> buttons;
        if (notice) {
            card->page_switch(PAGE_NEED_UPGRADE);
            card->show_notice(index);
            QVERIFY(dialog->isVisible());
            for (QPushButton *b : dialog->findChildren<QPushButton *>())
                if (b->isVisible())
                    buttons << b;
        } else {
            card->page_switch(EM_WIDGET_PAGE_t(index));
            for (QPushButton *b : card->findChildren<QPushButton *>())
                if (b->isVisible() && !dialog->isAncestorOf(b))
                    buttons << b;
        }
        QVERIFY(!buttons.isEmpty());
        for (QPushButton *b : buttons)
            QVERIFY2(widget_at_centre(b) == b, qPrintable(b->objectName()));
    }

    // Card A asks, then card B asks; A's answer acts at once, while B's
    // question is still open, and B's answer is its own.
    void twoCardsQuestionsAnsweredOnTheirOwn()
    {
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", kHd, kNewMcu);
        app.settings(1, "LocalUpgrade=1\n");
        auto a = make_card(unit_cfg("/dev/pts/nonexistent-a", 0, kUnitMcu, kUnitAvd, kHd));
        auto b = make_card(unit_cfg("/dev/pts/nonexistent-b", 0, kUnitMcu, kUnitAvd, kHd));
        QVERIFY(QTest::qWaitForWindowExposed(a.get()));
        QVERIFY(QTest::qWaitForWindowExposed(b.get()));
        QTRY_COMPARE_WITH_TIMEOUT(page(a.get()), 1, kPageGuardMs);
        QTRY_COMPARE_WITH_TIMEOUT(page(b.get()), 1, kPageGuardMs);
        NoticeDialog *askA = notice_of(a.get());
        NoticeDialog *askB = notice_of(b.get());
        int pageOfAWhileBAsks = -1;
        NoticeGuard guard;
        Script script;
        script.then([] { return true; }, [&] { pointer_click(button_of(a.get(), "pb_Upgrade")); });
        script.then([&] { return askA->isVisible(); }, [&] { pointer_click(button_of(b.get(), "pb_Upgrade")); });
        script.then([&] { return askB->isVisible(); }, [&] { pointer_click(button_of(askA, "pb_Yes_2")); });
        script.then([] { return true; }, [&] {
            if (askB->isVisible())
                pageOfAWhileBAsks = page(a.get());
        });
        script.then([] { return true; }, [&] { pointer_click(button_of(askB, "pb_No_2")); });
        QTRY_VERIFY_WITH_TIMEOUT(script.done(), kPageGuardMs);
        // A left its offer for the upgrade (which fails: no unit) while B still asked.
        QVERIFY2(pageOfAWhileBAsks == 3 || pageOfAWhileBAsks == 5, qPrintable(QString::number(pageOfAWhileBAsks)));
        QTRY_VERIFY(!askB->isVisible());
        QCOMPARE(page(b.get()), 1);
        QVERIFY(!askA->isVisible());
    }

    // Widgets placed by language (and role); a language value outside the
    // three leaves them where they are.
    void languageLayout_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<int>("role");
        QTest::addColumn<QRect>("roleButton");
        QTest::addColumn<QRect>("latestNote");
        QTest::addColumn<QRect>("retry");
        QTest::newRow("Chinese, master") << 0 << 0 << QRect(197, 61, 62, 32) << QRect(75, 102, 296, 25)
                                         << QRect(238, 188, 120, 44);
        QTest::newRow("English, slave") << 1 << 1 << QRect(197, 61, 68, 32) << QRect(55, 102, 296, 25)
                                        << QRect(238, 188, 120, 44);
        QTest::newRow("Russian, master") << 2 << 0 << QRect(197, 61, 146, 32) << QRect(48, 102, 296, 50)
                                         << QRect(208, 188, 190, 44);
        QTest::newRow("Russian, slave") << 2 << 1 << QRect(197, 61, 90, 32) << QRect(48, 102, 296, 50)
                                        << QRect(208, 188, 190, 44);
        QTest::newRow("value 7: left where they are") << 7 << 0 << QRect() << QRect() << QRect();
    }

    void languageLayout()
    {
        QFETCH(int, language);
        QFETCH(int, role);
        QFETCH(QRect, roleButton);
        QFETCH(QRect, latestNote);
        QFETCH(QRect, retry);
        AppDir app;
        app.settings(1, QString("LocalUpgrade=1\nLanguage=%1\n").arg(language));
        auto card = make_card(unit_cfg("/dev/pts/nonexistent", role, kUnitMcu, kUnitAvd, kHd));
        QWidget *roleWidget = button_of(card.get(), "pb_HeadSetRole_2");
        QWidget *noteWidget = card->findChild<QLabel *>("lb_LatestVersionNote");
        QWidget *retryWidget = button_of(card.get(), "pb_retry");
        // Where the form put them: "where they are" for a value outside the three.
        if (roleButton.isNull()) {
            roleButton = roleWidget->geometry();
            latestNote = noteWidget->geometry();
            retry = retryWidget->geometry();
        }
        card->page_switch(PAGE_LATEST_VERSION);
        QCOMPARE(roleWidget->geometry(), roleButton);
        QCOMPARE(noteWidget->geometry(), latestNote);
        card->page_switch(PAGE_NET_FAIL);
        QCOMPARE(retryWidget->geometry(), retry);
    }

    // A package without firmware for the unit's hardware version says so
    // (not "up to date"), in each language.
    void noFirmwareForTheHardware_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("note");
        QTest::newRow("Chinese") << 0 << QString::fromUtf8("此硬件版本暂无可用固件");
        QTest::newRow("English") << 1 << "No firmware for this hardware";
        QTest::newRow("Russian") << 2 << QString::fromUtf8("Нет ПО для этой\nверсии оборудования.");
    }

    void noFirmwareForTheHardware()
    {
        QFETCH(int, language);
        QFETCH(QString, note);
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", "H999", kNewMcu);
        app.settings(1, QString("LocalUpgrade=1\nLanguage=%1\n").arg(language));
        auto card = make_card(unit_cfg("/dev/pts/nonexistent", 0, kUnitMcu, kUnitAvd, kHd));
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 0, kPageGuardMs);
        QCOMPARE(text_of(card.get(), "lb_LatestVersionNote"), note);
    }

    // A run that ended before its card closed is recorded with the engine's
    // own result, though the card never heard it (its queued result was
    // still waiting when the card went).
    void closedRightAfterTheEngineFinished()
    {
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", kHd, kNewMcu);
        app.settings(1, "LocalUpgrade=1\n");
        SimUnit unit(SimUnit::Private);
        QVERIFY(unit.start(unit_items()));
        _st_DevCardDialog_Cfg cfg = unit_cfg(unit.path(), 0, kUnitMcu, kUnitAvd, kHd);
        QPointer<DevCardDialog> card = new DevCardDialog(cfg, nullptr);
        card->show();
        QTRY_COMPARE_WITH_TIMEOUT(page(card.data()), 1, kPageGuardMs);
        {
            NoticeAnswer answer("pb_Yes_2");
            QVERIFY(click(card.data(), "pb_Upgrade"));
        }
        QCOMPARE(page(card.data()), 3);
        // The window's thread waits for the engine without taking any event.
        QVERIFY(DevCardDialogTest::engine(card.data())->wait(kUpgradeGuardMs));
        QCOMPARE(page(card.data()), 3);
        delete card.data();
        QCOMPARE(history_of(app.path()), QStringList{"card ok "});
    }

    // A 2.4 GHz job left running by a closed card reports to no card: the
    // device's next card (its boot-loader placeholder, say) keeps its page
    // and versions, and the history records the job's own result.
    void hidResultGoesToTheCardThatStartedIt()
    {
        AppDir app;
        write_hid_package(app.path() + "/Upgrade", "H100", "v9.0.0.0");
        app.settings(1, "LocalUpgrade=1\n");
        cv_hid_set_api(hid_sim_api());
        hid_sim_reset();
        // The device takes its time to come back as the boot loader (within
        // the job's wait for it): the job outlives its card.
        hid_sim_set_delay_ms(2000);
        hid_sim_set_mode(HidSimMode::App);

        _st_DevCardDialog_Cfg cfg = unit_cfg("HID", 1, "v1.2.3.4", "", "H100");
        QPointer<DevCardDialog> first = new DevCardDialog(cfg, nullptr);
        first->setAttribute(Qt::WA_DeleteOnClose);
        first->show();
        QTRY_COMPARE_WITH_TIMEOUT(page(first.data()), 1, kPageGuardMs);
        {
            NoticeAnswer answer("pb_Yes_2");
            QVERIFY(click(first.data(), "pb_Upgrade"));
        }
        QCOMPARE(page(first.data()), 3);
        QVERIFY(hid_upgrade_job_running());
        first->quit_without_asking();
        first->close();
        QTRY_VERIFY(first.isNull());

        auto next = make_card(unit_cfg("HID", 0, "v0.0.0.0", "", "H100"));
        QList<int> pages;
        connect(next->findChild<QStackedWidget *>("stackedWidget"), &QStackedWidget::currentChanged, this,
                [&pages](int p) { pages << p; });
        QVERIFY(hid_upgrade_job_running());
        QTRY_VERIFY_WITH_TIMEOUT(!hid_upgrade_job_running(), kUpgradeGuardMs);
        hid_upgrade_job_release(); // hands the job's queued result on
        // Proof that the result was delivered: the job's relay writes the
        // run's record when the result reaches it, in the same call that
        // would hand it to a card. Then one more round of queued events, in
        // case a wrongly routed result went through the queue.
        QTRY_COMPARE_WITH_TIMEOUT(history_of(app.path()), QStringList{"card ok "}, kUpgradeGuardMs);
        bool drained = false;
        QMetaObject::invokeMethod(this, [&drained] { drained = true; }, Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(drained, kPageGuardMs);
        QTRY_COMPARE_WITH_TIMEOUT(page(next.get()), 1, kPageGuardMs);
        QCOMPARE(pages, QList<int>{1});
        QCOMPARE(next->cfg().McuVer, QString("v0.0.0.0"));
        cv_hid_set_api(nullptr);
    }

    // Escape does not close a card behind the user's back: during an
    // upgrade it asks, as the close button does, and "否" keeps the run.
    void escapeDuringAnUpgradeAsks()
    {
        AppDir app;
        write_headset_package(app.path() + "/Upgrade", kHd, kNewMcu);
        app.settings(1, "LocalUpgrade=1\n");
        SimUnit unit(SimUnit::Private);
        // Every packet is refused: the run spends its answer waits.
        QVERIFY(unit.start(unit_items() + ",refuse-packet=0"));
        auto card = make_card(unit_cfg(unit.path(), 0, kUnitMcu, kUnitAvd, kHd));
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 1, kPageGuardMs);
        {
            NoticeAnswer answer("pb_Yes_2");
            QVERIFY(click(card.get(), "pb_Upgrade"));
        }
        QCOMPARE(page(card.get()), 3);
        {
            NoticeAnswer answer("pb_No");
            QTest::keyClick(card.get(), Qt::Key_Escape);
        }
        QVERIFY(card->isVisible());
        QCOMPARE(page(card.get()), 3);
        QTRY_COMPARE_WITH_TIMEOUT(page(card.get()), 5, kUpgradeGuardMs);
    }
};

QTEST_MAIN(TestDevCard)
#include "test_devcard.moc"
