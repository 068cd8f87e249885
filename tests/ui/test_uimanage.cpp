// The card manager with real device cards on the offscreen platform: one card
// per port, the cascade, the last-card signal, the language relay, stopping,
// and discovery asking for a port's card from its own thread.
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "cardfixture.h"
#include "cardflow/cardflow.h"
#include "support/logcapture.h"
#include "discovery/cardlookup.h"
#include "discovery/uartprobe.h"
#include "ui/devcarddialog.h"
#include "ui/uimanage.h"
#include "ui/uistyle.h"
#include "ui/uitranslate.h"
#include "ui/windowchrome.h"

using namespace cardtest;

namespace {
using testsupport::LogCapture;

_st_dev_probe_info record(const char *port, uint8_t role = 0, const QByteArray &sn = "BS000000001")
{
    _st_dev_probe_info info;
    std::memset(&info, 0, sizeof(info));
    std::strncpy(info.ComName, port, sizeof(info.ComName) - 1);
    std::strncpy(info.DevType, "k3720-BS", sizeof(info.DevType));
    std::strncpy(info.McuVer, "v1.0.0.0", sizeof(info.McuVer));
    std::strncpy(info.HdVer, "H001", sizeof(info.HdVer));
    std::strncpy(info.AvdVer, "v1.0.0", sizeof(info.AvdVer));
    std::memcpy(info.SN, sn.constData(), qMin<size_t>(sizeof(info.SN), size_t(sn.size())));
    info.BsPu = role;
    return info;
}

// No network traffic: the cards use whatever package is on disk.
const char kLocalSettings[] = "LocalUpgrade=1\nMS_Func=1\nLogo=3\n[Version]\nV=2.0.7\n";
} // namespace

class TestUiManage : public QObject
{
    Q_OBJECT

    std::unique_ptr<AppDir> m_app;
    UiManage *manager() { return UiManage::get_instance(); }

    // Closes the cards left by a test and waits until they are gone.
    void closeAll()
    {
        for (DevCardDialog *card : manager()->cards())
            card->close();
        QTRY_VERIFY(manager()->list_is_empty());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private slots:
    void initTestCase()
    {
        LogCapture::install();
    }

    void init()
    {
        m_app = std::make_unique<AppDir>();
        m_app->settings(1, QLatin1String(kLocalSettings));
        LogCapture::clear();
    }

    void cleanup()
    {
        closeAll();
        if (manager()->is_started())
            manager()->Stop();
        UartProbe::get_instance()->list_clear();
        m_app.reset();
    }

    void cleanupTestCase()
    {
        UiManage::destroy_instance();
        UartProbe::destroy_instance();
        LogCapture::uninstall();
    }

    void startAndStopAreLoggedWhenRepeated()
    {
        QCOMPARE(manager()->Stop(), 0);
        QCOMPARE(LogCapture::count("Not Start"), 1);
        QCOMPARE(manager()->Start(), 0);
        QCOMPARE(manager()->Start(), 0);
        QCOMPARE(LogCapture::count("Already started"), 1);
        QVERIFY(manager()->is_started());
        QCOMPARE(manager()->Stop(), 0);
        QVERIFY(!manager()->is_started());
        QCOMPARE(LogCapture::count("Not Start"), 1);
    }

    void cardConfiguration_data()
    {
        QTest::addColumn<QByteArray>("sn");
        QTest::addColumn<QString>("text");
        QTest::newRow("ascii zeros") << QByteArray(11, '0') << QString("30").repeated(11);
        QTest::newRow("digits and letters") << QByteArray("BS000000001") << QString("4253303030303030303031");
        QTest::newRow("high bytes are negative")
            << QByteArray::fromHex("80ff7f0001020a0b0c0d0e") << QString("-80-17f012abcde");
    }

    void cardConfiguration()
    {
        QFETCH(QByteArray, sn);
        QFETCH(QString, text);
        const _st_DevCardDialog_Cfg cfg = cardflow::card_cfg_for(record("/dev/ttyX", 1, sn));
        QCOMPARE(cfg.SN, text);
        QCOMPARE(cfg.ComName, QString("/dev/ttyX"));
        QCOMPARE(cfg.McuVer, QString("v1.0.0.0"));
        QCOMPARE(cfg.AvdVer, QString("v1.0.0"));
        QCOMPARE(cfg.HdVer, QString("H001"));
        QCOMPARE(cfg.BsPu, 1);
        QCOMPARE(cfg.MsFunc, 1);
        QCOMPARE(cfg.Logo, 3);
        QCOMPARE(cfg.Version, QString("2.0.7"));
    }

    // Two records of one port give one card; the cards cascade 25 pixels.
    void onePerPortAndCascade()
    {
        _st_dev_probe_info a = record("/dev/ttyA");
        _st_dev_probe_info again = record("/dev/ttyA", 1);
        _st_dev_probe_info b = record("/dev/ttyB");
        _st_dev_probe_info c = record("HID");
        QCOMPARE(manager()->list_add_node(a), 0);
        QCOMPARE(manager()->list_add_node(again), -1);
        QCOMPARE(manager()->list_add_node(b), 0);
        QCOMPARE(manager()->list_add_node(c), 0);
        const QList<DevCardDialog *> cards = manager()->cards();
        QCOMPARE(cards.size(), 3);
        QCOMPARE(cards.at(0)->cfg().ComName, QString("/dev/ttyA"));
        QCOMPARE(cards.at(0)->cfg().BsPu, 0);
        QCOMPARE(cards.at(1)->cfg().Index, 1);
        for (DevCardDialog *card : cards) {
            QVERIFY(card->isVisible());
            QVERIFY(!card->isModal());
            QVERIFY(card->testAttribute(Qt::WA_DeleteOnClose));
        }
        QCOMPARE(cards.at(1)->pos() - cards.at(0)->pos(), QPoint(25, 25));
        QCOMPARE(cards.at(2)->pos() - cards.at(0)->pos(), QPoint(50, 50));
        QVERIFY(manager()->is_exists("/dev/ttyA"));
        QVERIFY(manager()->is_exists("HID"));
        QVERIFY(!manager()->is_exists("/dev/ttya"));
        // Discovery asks the manager once it exists.
        QVERIFY(discovery_port_has_card("/dev/ttyB"));
        QVERIFY(!discovery_port_has_card("/dev/ttyC"));
    }

    void lastCardClosingIsAnnouncedOnce()
    {
        _st_dev_probe_info a = record("/dev/ttyA");
        _st_dev_probe_info b = record("/dev/ttyB");
        QCOMPARE(manager()->list_add_node(a), 0);
        QCOMPARE(manager()->list_add_node(b), 0);
        QSignalSpy finished(manager(), &UiManage::signal_UiList_all_finished);
        QPointer<DevCardDialog> first = manager()->cards().at(0);
        QPointer<DevCardDialog> second = manager()->cards().at(1);
        QVERIFY(click(first, "pb_Close"));
        QCOMPARE(manager()->list_size(), 1);
        QCOMPARE(finished.count(), 0);
        QTRY_VERIFY(first.isNull());
        QVERIFY(click(second, "pb_Close"));
        QCOMPARE(finished.count(), 1);
        QVERIFY(manager()->list_is_empty());
        // A card reporting again does not announce the end again.
        manager()->slot_Dialog_finished(second.data());
        QCOMPARE(finished.count(), 1);
        QCOMPARE(LogCapture::count("DevCardDialog finished:"), 3);
        // The port is free for discovery again.
        QVERIFY(!manager()->is_exists("/dev/ttyA"));
    }

    void languageChangeReachesEveryCard()
    {
        _st_dev_probe_info a = record("/dev/ttyA");
        _st_dev_probe_info b = record("/dev/ttyB");
        QCOMPARE(manager()->list_add_node(a), 0);
        QCOMPARE(manager()->list_add_node(b), 0);
        DevCardDialog *first = manager()->cards().at(0);
        DevCardDialog *second = manager()->cards().at(1);
        QCOMPARE(text_of(second, "pb_Language"), QString("EN"));
        QVERIFY(click(first, "pb_Language")); // 0 -> 1, English
        QTRY_COMPARE(text_of(second, "pb_Language"), QString("RU"));
        QCOMPARE(text_of(first, "pb_Language"), QString("RU"));
        QCOMPARE(second->cfg().Language, 1);
    }

    // No card holds a translator or a style sheet of its own: the program's
    // one translator, replaced in place, speaks for every window, its one
    // style sheet dresses them, and each carries the shared window chrome.
    // The translator taken away, every card shows the source texts.
    void oneTranslatorStyleAndChromeForEveryCard()
    {
        _st_dev_probe_info a = record("/dev/ttyA");
        _st_dev_probe_info b = record("/dev/ttyB");
        QCOMPARE(manager()->list_add_node(a), 0);
        QCOMPARE(manager()->list_add_node(b), 0);
        DevCardDialog *first = manager()->cards().at(0);
        DevCardDialog *second = manager()->cards().at(1);
        for (DevCardDialog *card : {first, second}) {
            QCOMPARE(card->findChildren<WindowChrome *>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
            QVERIFY(card->findChild<QWidget *>("wd_Background"));
            QVERIFY(card->styleSheet().isEmpty());
            for (QWidget *w : card->findChildren<QWidget *>())
                QVERIFY2(w->styleSheet().isEmpty(), qPrintable(w->objectName()));
        }
        QVERIFY(!ui_style_sheet().isEmpty());
        QCOMPARE(qApp->styleSheet(), ui_style_sheet());
        QVERIFY(click(first, "pb_Language")); // 0 -> 1, English
        QTRY_COMPARE(text_of(second, "pb_Language"), QString("RU"));
        QCOMPARE(second->windowTitle(), QString("Brevant SE"));
        QVERIFY(QCoreApplication::removeTranslator(ui_translator()));
        QTRY_COMPARE(text_of(first, "pb_Language"), QString("EN"));
        QTRY_COMPARE(text_of(second, "pb_Language"), QString("EN"));
        QCOMPARE(second->windowTitle(), QString("Dialog"));
        QVERIFY(QCoreApplication::installTranslator(ui_translator()));
        QTRY_COMPARE(text_of(first, "pb_Language"), QString("RU"));
        QTRY_COMPARE(text_of(second, "pb_Language"), QString("RU"));
    }

    // The manager listens to discovery between Start and Stop only; Stop
    // closes and deletes every card before it returns.
    void announcementsBetweenStartAndStop()
    {
        UartProbe *probe = UartProbe::get_instance();
        probe->list_append_dev_info(record("/dev/ttyA"));
        probe->list_append_dev_info(record("/dev/ttyA"));
        probe->list_append_dev_info(record("/dev/ttyB"));
        manager()->slot_find_dev(); // not started: nothing
        QVERIFY(manager()->list_is_empty());

        manager()->Start();
        manager()->slot_find_dev();
        QCOMPARE(manager()->list_size(), 2);
        manager()->slot_find_dev(); // the same pass again: no new card
        QCOMPARE(manager()->list_size(), 2);
        QPointer<DevCardDialog> first = manager()->cards().at(0);
        QPointer<DevCardDialog> second = manager()->cards().at(1);

        QSignalSpy finished(manager(), &UiManage::signal_UiList_all_finished);
        manager()->Stop();
        QVERIFY(first.isNull());
        QVERIFY(second.isNull());
        QVERIFY(manager()->list_is_empty());
        QCOMPARE(finished.count(), 1);
        manager()->slot_find_dev(); // delivered late: ignored
        QVERIFY(manager()->list_is_empty());
    }

    // One card per new unit: a card its user closed does not come back with
    // the next announcement while the unit stays; once discovery reports the
    // unit gone, its return opens a card again. A card closed by the unplug
    // itself leaves nothing behind.
    void closedCardStaysClosedUntilUnplugged_data()
    {
        QTest::addColumn<QString>("port");
        QTest::newRow("2.4 GHz device") << "HID";
        QTest::newRow("serial unit") << "/dev/ttyC";
    }

    void closedCardStaysClosedUntilUnplugged()
    {
        QFETCH(QString, port);
        UartProbe *probe = UartProbe::get_instance();
        probe->list_append_dev_info(record(port.toLatin1().constData()));
        manager()->Start();
        manager()->slot_find_dev();
        QCOMPARE(manager()->list_size(), 1);
        manager()->cards().at(0)->close();
        QTRY_VERIFY(manager()->list_is_empty());
        for (int round = 0; round < 3; ++round) {
            manager()->slot_find_dev(); // the record is still listed
            QVERIFY(manager()->list_is_empty());
        }
        emit probe->signal_dev_move_out(port);
        QTRY_VERIFY(manager()->list_is_empty()); // delivered queued
        QCoreApplication::processEvents();
        manager()->slot_find_dev();
        QCOMPARE(manager()->list_size(), 1);
        // Unplugged while its card is open: the card goes, and the unit's
        // return opens a card at once.
        emit probe->signal_dev_move_out(port);
        QTRY_VERIFY(manager()->list_is_empty());
        QCoreApplication::processEvents();
        manager()->slot_find_dev();
        QCOMPARE(manager()->list_size(), 1);
    }

    // Discovery asks from its scanning thread while the GUI thread opens and
    // closes cards.
    void portQuestionsFromAnotherThread()
    {
        std::atomic<bool> stop{false};
        std::atomic<int> seen{0};
        std::thread asker([&] {
            while (!stop.load()) {
                if (discovery_port_has_card("/dev/ttyA"))
                    seen.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        for (int round = 0; round < 3; ++round) {
            seen.store(0);
            _st_dev_probe_info a = record("/dev/ttyA");
            QCOMPARE(manager()->list_add_node(a), 0);
            QTRY_VERIFY(seen.load() > 0);
            closeAll();
        }
        stop.store(true);
        asker.join();
        QVERIFY(!discovery_port_has_card("/dev/ttyA"));
    }
};

QTEST_MAIN(TestUiManage)
#include "test_uimanage.moc"
