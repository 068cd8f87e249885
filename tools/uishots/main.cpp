// brevantse-uishots: renders the real windows (main window, every device-card
// page, every notice page) in the three languages into PNG files, for the
// review of layouts and texts. Runs against a throw-away application
// directory, with no unit and no network; the simulated HID device is
// unplugged.
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

#include "app/settingkeys.h"
#include "app/settingmanage.h"
#include "ui/devcarddialog.h"
#include "ui/mainwindow.h"
#include "ui/noticedialog.h"

namespace {
constexpr int kMarginPx = 24;
const QColor kDesktop(88, 96, 110);
const char *const kLanguageNames[] = {"zh", "en", "ru"};
const char *const kNoticeNames[] = {"quit_upgrade", "driver_not_installed", "mic_low_battery", "upgrade_fail",
                                    "update"};
const char *const kPageNames[] = {"latest", "need_upgrade", "checking", "upgrading", "upg_ok", "upg_fail",
                                  "net_fail"};
constexpr int kProgressShown = 42;
// What a verified run shows under its headline: the versions the unit
// reported after its restart.
const char *const kReadBackShown = "V1.1.0.5/V1.0.2";

void settle(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

bool save(QWidget *w, const QString &path)
{
    const QPixmap shot = w->grab();
    QImage canvas(shot.size() / shot.devicePixelRatio() + QSize(2 * kMarginPx, 2 * kMarginPx),
                  QImage::Format_RGB32);
    canvas.fill(kDesktop);
    QPainter p(&canvas);
    p.drawPixmap(kMarginPx, kMarginPx, shot);
    p.end();
    const bool ok = canvas.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

void set_language(int language)
{
    SettingManage::get_instance()->settings_set(QLatin1String(kKeyLanguage), language);
}

_st_DevCardDialog_Cfg card_cfg(int role)
{
    _st_DevCardDialog_Cfg cfg;
    cfg.MsFunc = 1;
    cfg.BsPu = role;
    cfg.ComName = QStringLiteral("/dev/ttyUSB0");
    cfg.McuVer = QStringLiteral("V1.0.3.2");
    cfg.AvdVer = QStringLiteral("V1.0.1");
    cfg.HdVer = QStringLiteral("H001");
    cfg.StdMcuVer = QStringLiteral("V1.1.0.5");
    cfg.SN = QStringLiteral("3030303030303030303031");
    return cfg;
}

int shoot_cards(const QString &out, int language, int *failures)
{
    for (int role : {0, 1}) {
        _st_DevCardDialog_Cfg cfg = card_cfg(role);
        DevCardDialog card(cfg, nullptr);
        card.show();
        settle(100);
        for (int page = 0; page <= PAGE_NET_FAIL; ++page) {
            // Role pictures appear on the first three pages only.
            if (role == 1 && page > PAGE_CHECK_NET)
                continue;
            card.page_switch(EM_WIDGET_PAGE_t(page));
            if (page == PAGE_UPGRADING)
                card.slot_set_upgrade_progressBar_value(kProgressShown);
            if (page == PAGE_UPG_OK) {
                if (QLabel *readBack = card.findChild<QLabel *>(QStringLiteral("lb_UpgOkVersion")))
                    readBack->setText(QString::fromLatin1(kReadBackShown));
            }
            settle(50);
            const QString name = QString("%1/card_%2_%3%4.png")
                                     .arg(out, kLanguageNames[language])
                                     .arg(page)
                                     .arg(QString(kPageNames[page]) + (role ? "_slave" : ""));
            *failures += save(&card, name) ? 0 : 1;
        }
        if (role == 1)
            continue;
        // The notice pages, over the dimmed card, shown the card's own way:
        // nothing here raises or moves a widget, so the picture is what a
        // person sees.
        card.page_switch(PAGE_NEED_UPGRADE);
        auto *notice = card.findChild<NoticeDialog *>();
        for (int n = 0; n <= NoticeDialog::NOTICE_PAGE_UPDATE; ++n) {
            card.show_notice(n);
            settle(50);
            *failures += save(&card, QString("%1/notice_%2_%3_%4.png").arg(out, kLanguageNames[language]).arg(n).arg(
                                         kNoticeNames[n]))
                ? 0
                : 1;
            notice->reject(); // as Escape does
        }
    }
    return 0;
}
} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Renders every window, page and notice of the program into PNG files.");
    parser.addHelpOption();
    parser.addOption({"out", "Folder for the PNG files.", "dir", "ui-shots"});
    parser.process(app);
    const QString out = QDir(parser.value("out")).absolutePath();
    QDir().mkpath(out);

    QTemporaryDir appDir;
    qputenv("BREVANT_APP_DIR", appDir.path().toLocal8Bit());
    qputenv("BREVANT_HID_SIM", "absent");
    SettingManage::write_encoded_settings("[Config]\nLanguage=0\nLocalUpgrade=1\nNet=0\nMS_Func=1\n");

    int failures = 0;
    {
        MainWindow window;
        window.show();
        for (int language = 0; language < 3; ++language) {
            if (language > 0) {
                // The window's own language button moves to the next language.
                window.findChild<QPushButton *>(QStringLiteral("pb_Language"))->click();
            }
            settle(1700);
            failures += save(&window, QString("%1/main_%2.png").arg(out, kLanguageNames[language])) ? 0 : 1;
            set_language(language);
            shoot_cards(out, language, &failures);
        }
        set_language(0);
    }
    SettingManage::destroy_instance();
    return failures == 0 ? 0 : 1;
}
