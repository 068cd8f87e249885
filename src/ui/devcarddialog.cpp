#include "ui/devcarddialog.h"
#include "ui_devcarddialog.h"

#include "app/appdir.h"
#include "app/myfontloader.h"
#include "app/settingkeys.h"
#include "app/settingmanage.h"
#include "hid/cv_util_hid.h"
#include "hid/hid_report.h"
#include "hid/hidupgradejob.h"
#include "hid/upgradehid.h"
#include "net/mynetwork.h"
#include "cardflow/cardflow.h"
#include "ui/noticedialog.h"
#include "ui/uipixmap.h"
#include "ui/uitranslate.h"
#include "ui/windowchrome.h"
#include "upgrade/upgradedev.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QStyle>
#include <QTimer>

namespace {
const char kHidImageDir[] = "/Upgrade/Upgrade_pack_2.4G/";
const char kHidImageName[] = "_img_controller_.bin";

constexpr int kCardWidth = 610;
constexpr int kCardHeight = 330;
// The overlay that dims the card covers its background.
constexpr int kBackgroundInset = WindowChrome::kBackgroundInset;
const QRect kCountryCodeGeometry(54, 20, 200, 20);

const QSize kRolePictureSize(220, 220);
const QSize kResultPictureSize(80, 80);
const QSize kFailPictureSize(60, 60);
const QSize kTitleIconSize(32, 32);

// The upgrading page's stage and time left are drawn again this often, so
// the seconds left count down without a gap.
constexpr int kRunStateTickMs = 250;

// The role command's answer is read on the GUI thread: never wait longer.
constexpr int kHidRoleAnswerTimeoutMs = 1000;

// Pixel sizes of the card's fonts.
constexpr int kFontWarningPx = 12;
constexpr int kFontSmallPx = 14;
constexpr int kFontButtonPx = 16;
constexpr int kFontHeadlinePx = 18;
constexpr int kFontTitlePx = 20;
constexpr int kFontProductPx = 24;

enum Lang { LangChinese = 0, LangEnglish = 1, LangRussian = 2 };

// Placement that depends on the language (and the role); Russian texts are
// longer. A language value outside 0 to 2 (shown with the Russian texts)
// places nothing: the widgets stay where they are.
struct LangRect
{
    QRect zh, en, ru;
    const QRect *pick(int language) const
    {
        switch (language) {
        case LangChinese: return &zh;
        case LangEnglish: return &en;
        case LangRussian: return &ru;
        default: return nullptr;
        }
    }
};
const LangRect kRoleMasterRect0{{197, 61, 62, 32}, {197, 61, 62, 32}, {197, 61, 146, 32}};
const LangRect kRoleSlaveRect0{{197, 61, 68, 32}, {197, 61, 68, 32}, {197, 61, 90, 32}};
const LangRect kLatestNoteRect{{75, 102, 296, 25}, {55, 102, 296, 25}, {48, 102, 296, 50}};
const LangRect kRoleMasterRect1{{197, 30, 62, 32}, {197, 30, 62, 32}, {197, 30, 146, 32}};
const LangRect kRoleSlaveRect1{{197, 30, 68, 32}, {197, 30, 68, 32}, {197, 30, 90, 32}};
const LangRect kNewNoteRect{{48, 74, 296, 25}, {48, 74, 296, 25}, {48, 70, 296, 50}};
const LangRect kNewVersionRect{{48, 104, 290, 28}, {48, 104, 290, 28}, {48, 122, 290, 28}};
const LangRect kCurrentVersionRect{{48, 138, 290, 22}, {48, 138, 290, 22}, {48, 154, 290, 22}};
const LangRect kCheckingRect{{48, 140, 290, 30}, {48, 140, 290, 30}, {48, 140, 290, 30}};
const LangRect kRetryRect{{238, 188, 120, 44}, {238, 188, 120, 44}, {208, 188, 190, 44}};

void place(QWidget *w, const LangRect &r, int language)
{
    if (const QRect *rect = r.pick(language))
        w->setGeometry(*rect);
}

QVariant setting(const char *key)
{
    return SettingManage::get_instance()->settings_get(QLatin1String(key));
}

void set_font(QWidget *w, const QFont &face, int px)
{
    QFont f(face);
    f.setPixelSize(px);
    f.setStyleStrategy(QFont::PreferAntialias);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    w->setFont(f);
}

void restyle(QWidget *w)
{
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}
} // namespace

DevCardDialog::DevCardDialog(_st_DevCardDialog_Cfg &cfg, QWidget *parent)
    : QDialog(parent), ui(new Ui::DevCardDialog), m_cfg(cfg)
{
    _ui_init();
    _ui_font_init();

    m_overlay = new QWidget(this);
    m_overlay->setObjectName(QStringLiteral("wd_Overlay"));
    m_overlay->move(kBackgroundInset, kBackgroundInset);
    m_overlay->hide();
    m_notice = new NoticeDialog(this);
    m_notice->setModal(true);
    m_notice->hide();
    connect(m_notice, &QDialog::finished, this, &DevCardDialog::_on_notice_finished);

    m_network = new MyNetwork(nullptr);
    m_network->init(m_cfg.SN, cardflow::package_kind(m_cfg.ComName, m_cfg.RtxDev));
    m_check_timer = new QTimer(this);
    m_check_timer->setSingleShot(true);
    connect(m_check_timer, SIGNAL(timeout()), this, SLOT(slot_on_download_dev_file_timeout()));
    connect(m_network, SIGNAL(signal_on_download_result(int)), this, SLOT(slot_on_download_result(int)));

    m_run_timer = new QTimer(this);
    m_run_timer->setObjectName(QStringLiteral("tm_RunState"));
    m_run_timer->setInterval(kRunStateTickMs);
    connect(m_run_timer, &QTimer::timeout, this, &DevCardDialog::_show_run_state);

    page_switch(PAGE_CHECK_NET);
    _start_check();
    _engine_init();
    InitTranslate();
}

DevCardDialog::~DevCardDialog()
{
    m_check_timer->stop();
    // The client may be in the middle of a request or a download: abort it so
    // that its thread ends at once instead of holding the window.
    m_network->abort();
    delete m_network;
    // A serial run that ended before the close is recorded with the result
    // the engine reported, even when its queued result never reached the
    // card; one still going ends here and is stopped.
    m_engine_stopping = true;
    const bool readingBack = m_reading_back;
    m_readback.reset();   // stops the read-back's wait and joins it
    const int result = m_engine_result.load();
    // A read-back runs only after a run reported success (the 2.4 GHz job's
    // record is then the card's too).
    if (readingBack)
        m_history.finish(kHistoryInterrupted, QStringLiteral("card closed before the unit answered again"));
    else if (result == 1)
        m_history.finish(kHistoryOk);
    else if (result == 0)
        m_history.finish(kHistoryFailed, m_engine->failed_step());
    else
        m_history.finish(kHistoryInterrupted, m_moved_out ? QStringLiteral("unit unplugged during the run")
                                                          : QStringLiteral("card closed during the run"));
    // Stops a running serial upgrade at its next wait and releases the port.
    delete m_engine;
    // A HID upgrade job keeps running on its own thread, records its own
    // result and is freed later; nothing of it reaches this card any more.
    if (is_hid())
        hid_upgrade_job_detach(this);
}

bool DevCardDialog::is_hid() const { return cardflow::is_hid(m_cfg.ComName); }
int DevCardDialog::current_page() const { return ui->stackedWidget->currentIndex(); }

// ---------------------------------------------------------------------------
// Construction pieces

void DevCardDialog::_ui_init()
{
    ui->setupUi(this);
    setFixedSize(kCardWidth, kCardHeight);
    m_chrome = WindowChrome::install(this);

    ui->pb_Minimize->setIcon(ui_icon(QStringLiteral("min.png")));
    ui->pb_Close->setIcon(ui_icon(QStringLiteral("close.png")));
    ui->pb_Minimize->setIconSize(kTitleIconSize);
    ui->pb_Close->setIconSize(kTitleIconSize);
    ui->lb_UpgOkPic->setPixmap(ui_pixmap(QStringLiteral("UpgOk.png"), kResultPictureSize));
    ui->lb_UpgFailPic->setPixmap(ui_pixmap(QStringLiteral("UpgFail.png"), kFailPictureSize));
    ui->lb_NetFailPic->setPixmap(ui_pixmap(QStringLiteral("NetFail.png"), kResultPictureSize));
    ui->pgbr_Upg->setRange(0, 100);
    ui->pgbr_Upg->setValue(0);
    // Version texts need no translation: built here, not in the form.
    m_upg_ok_version = new QLabel(ui->lb_UpgOk->parentWidget());
    m_upg_ok_version->setObjectName(QStringLiteral("lb_UpgOkVersion"));
    m_upg_ok_version->setGeometry(ui->lb_UpgOk->geometry().translated(0, ui->lb_UpgOk->height()));
    m_upg_ok_version->setAlignment(Qt::AlignCenter);
}

void DevCardDialog::_ui_font_init()
{
    MyFontLoader *loader = MyFontLoader::get_instance();
    QFont *medium = loader->load_font(FONT_PINGFANGMEDIUM_TYPE);
    QFont *other = loader->load_font(FONT_ALIBABA_PUHUITI_REGULAR_TYPE);
    QFont *regular = loader->load_font(FONT_PINGFANGREGULAR_TYPE);
    if (!medium || !other || !regular)
        return;
    set_font(ui->lb_UpgTips, *regular, kFontWarningPx);
    set_font(ui->pgbr_Upg, *regular, kFontSmallPx);
    for (QWidget *w : {static_cast<QWidget *>(ui->pb_HeadSetRole), static_cast<QWidget *>(ui->pb_HeadSetRole_2),
                       static_cast<QWidget *>(ui->lb_CurrentVersion), static_cast<QWidget *>(ui->lb_CurrentVersion_2),
                       static_cast<QWidget *>(ui->lb_CurrentVersion_3), static_cast<QWidget *>(ui->pb_Language),
                       static_cast<QWidget *>(ui->lb_UpgFailTips)})
        set_font(w, *medium, kFontSmallPx);
    for (QWidget *w : {static_cast<QWidget *>(ui->pb_Upgrade), static_cast<QWidget *>(ui->pb_UpgOk),
                       static_cast<QWidget *>(ui->pb_Yes), static_cast<QWidget *>(ui->pb_No),
                       static_cast<QWidget *>(ui->pb_retry), static_cast<QWidget *>(ui->lb_CheckNetVersion)})
        set_font(w, *medium, kFontButtonPx);
    for (QWidget *w : {static_cast<QWidget *>(ui->lb_LatestVersionNote), static_cast<QWidget *>(ui->lb_NewFirmwareNote),
                       static_cast<QWidget *>(ui->lb_UpgOk), static_cast<QWidget *>(ui->lb_UpgFail),
                       static_cast<QWidget *>(ui->lb_NetFail)})
        set_font(w, *medium, kFontHeadlinePx);
    for (QWidget *w : {static_cast<QWidget *>(ui->lb_ProductName), static_cast<QWidget *>(ui->lb_UpgProc),
                       static_cast<QWidget *>(ui->lb_LatestVersion)})
        set_font(w, *medium, kFontTitlePx);
    set_font(ui->lb_ProductName_2, *medium, kFontProductPx);
    set_font(ui->lb_ProductName_3, *medium, kFontProductPx);
}

void DevCardDialog::_engine_init()
{
    if (is_hid()) {
        // The 2.4 GHz job reports to the card that started it only (see
        // _start_hid_upgrade), never through a standing connection.
        m_hid = UpgradeHid::get_instance();
        return;
    }
    m_engine = new UpgradeDev(m_cfg.ComName, m_cfg.SN, char(m_cfg.RtxDev), nullptr);
    connect(m_engine, SIGNAL(signal_upg_progress(int)), this, SLOT(slot_set_upgrade_progressBar_value(int)));
    connect(m_engine, SIGNAL(signal_upg_finished(bool)), this, SLOT(slot_upg_finished(bool)));
    connect(m_engine, &UpgradeDev::signal_upg_stage, this,
            [this](UpgradeDev::Stage stage) {
                m_watch.stage(stage);
                _show_run_state();
            },
            Qt::QueuedConnection);
    // On the engine's thread, before the queued result: what the engine
    // reported, for a card that closes before that result is delivered.
    connect(
        m_engine, &UpgradeDev::signal_upg_finished, this,
        [this](bool ok) {
            if (!m_engine_stopping.load())
                m_engine_result.store(ok ? 1 : 0);
        },
        Qt::DirectConnection);
    _country_code_init();
}

void DevCardDialog::_country_code_init()
{
    if (m_cfg.RtxDev == 0 || setting(kKeyShowCountryCode).toInt() != 1)
        return;
    // Synchronous, as the label shows the code from the start; the engine's
    // answer time-outs bound the wait.
    QElapsedTimer elapsed;
    elapsed.start();
    const unsigned int code = m_engine->CountryCode();
    qDebug() << "DevCardDialog" << "countryCode:" << QString::asprintf("0x%02x", code) << "pass time:"
             << elapsed.elapsed();
    m_country_code_label = new QLabel(this);
    m_country_code_label->setObjectName(QStringLiteral("lb_CountryCode"));
    m_country_code_label->setGeometry(kCountryCodeGeometry);
    m_country_code_label->setFont(ui->lb_UpgTips->font());
    const auto show_code = [this](uint32_t value) {
        m_country_code_label->setText(QStringLiteral("Country Code: %1").arg(QString::asprintf("0x%02x", value)));
    };
    show_code(code);
    connect(m_engine, &UpgradeDev::signal_set_country_code, m_country_code_label, show_code, Qt::QueuedConnection);
}

void DevCardDialog::_start_check()
{
    m_no_firmware_for_hw = false;
    m_check_timer->start(cardflow::kCheckTimerMs);
    if (!m_network->isRunning()) {
        m_network->join_finished_run();
        m_network->set_error_flag(false);
        m_network->start();
    }
}

// ---------------------------------------------------------------------------
// Pages

int DevCardDialog::page_switch(EM_WIDGET_PAGE_t page)
{
    const int before = current_page();
    int result = -1;
    switch (page) {
    case PAGE_LATEST_VERSION: result = main_page_switch(); break;
    case PAGE_NEED_UPGRADE: result = upg_notice_page_switch(); break;
    case PAGE_CHECK_NET: result = check_net_version_page_switch(); break;
    case PAGE_UPGRADING: result = upg_ing_page_switch(); break;
    case PAGE_UPG_OK: result = upg_ok_page_switch(); break;
    case PAGE_UPG_FAIL: result = upg_fail_page_switch(); break;
    case PAGE_NET_FAIL: result = net_fail_page_switch(); break;
    case PAGE_NONE: break;
    }
    if (result != 0)
        return result;
    // Redrawn for a language change: the keyboard stays where it was.
    if (before != page || !focusWidget() || !focusWidget()->isVisible())
        _focus_page_button(page);
    _describe_page();
    return result;
}

void DevCardDialog::_focus_page_button(EM_WIDGET_PAGE_t page)
{
    // A question over the card keeps the keyboard.
    if (m_notice_page >= 0)
        return;
    switch (page) {
    case PAGE_NEED_UPGRADE: ui->pb_Upgrade->setFocus(); return;
    case PAGE_UPG_OK: ui->pb_UpgOk->setFocus(); return;
    case PAGE_UPG_FAIL: ui->pb_Yes->setFocus(); return;
    case PAGE_NET_FAIL: ui->pb_retry->setFocus(); return;
    case PAGE_UPGRADING:
        // No button while upgrading: the card itself takes the keys (Escape).
        setFocus();
        return;
    default:
        ui->pb_Language->setFocus();
        return;
    }
}

QString DevCardDialog::_role_text() const
{
    if (is_hid())
        return m_cfg.ComName;
    return (m_cfg.BsPu == 0 ? tr("主耳机") : tr("从耳机")) + QStringLiteral(" (") + m_cfg.ComName + QLatin1Char(')');
}

void DevCardDialog::_describe_page()
{
    const QString sep = QStringLiteral(", ");
    QString name;
    QString description;
    switch (current_page()) {
    case PAGE_LATEST_VERSION:
        name = ui->lb_LatestVersionNote->text();
        description = _role_text() + sep + ui->lb_CurrentVersion_2->text();
        break;
    case PAGE_NEED_UPGRADE:
        name = ui->lb_NewFirmwareNote->text();
        description = _role_text() + sep + ui->lb_CurrentVersion->text() + sep + tr("升级固件版本为") + m_cfg.StdMcuVer;
        break;
    case PAGE_CHECK_NET:
        name = ui->lb_CheckNetVersion->text();
        description = _role_text() + sep + ui->lb_CurrentVersion_3->text();
        break;
    case PAGE_UPGRADING:
        name = ui->lb_UpgProc->text();
        description = _role_text() + sep + ui->lb_UpgTips->text();
        break;
    case PAGE_UPG_OK:
        name = ui->lb_UpgOk->text();
        description = _role_text() + sep + tr("固件版本：") + m_upg_ok_version->text();
        break;
    case PAGE_UPG_FAIL:
        name = ui->lb_UpgFail->text();
        description = _role_text() + sep + (m_failed_why.isEmpty() ? QString() : m_failed_why + sep)
                      + ui->lb_UpgFailTips->text();
        break;
    case PAGE_NET_FAIL:
        name = ui->lb_NetFail->text();
        description = _role_text();
        break;
    default:
        return;
    }
    QWidget *page = ui->stackedWidget->currentWidget();
    if (page->accessibleName() == name && page->accessibleDescription() == description)
        return;   // said already
    // Setting them sends their change events; the alert has them read out.
    page->setAccessibleName(name);
    page->setAccessibleDescription(description);
    setAccessibleName(windowTitle() + QStringLiteral(": ") + name);
    setAccessibleDescription(description);
    QAccessibleEvent alert(page, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

void DevCardDialog::_show_title_buttons(bool on)
{
    ui->pb_Language->setVisible(on);
    ui->pb_Minimize->setVisible(on);
    ui->pb_Close->setVisible(on);
}

void DevCardDialog::_apply_role(QLabel *picture)
{
    const bool master = m_cfg.BsPu == 0;
    picture->setPixmap(ui_pixmap(master ? QStringLiteral("MainEarphones.png") : QStringLiteral("FromHeadphones.png"),
                                 kRolePictureSize));
    const QString text = setting(kKeyShowComName).toInt() == 1 ? m_cfg.ComName
                                                                : (master ? tr("主耳机") : tr("从耳机"));
    for (QPushButton *b : {ui->pb_HeadSetRole, ui->pb_HeadSetRole_2}) {
        b->setText(text);
        b->setProperty("role", master ? "master" : "slave");
        restyle(b);
    }
}

void DevCardDialog::_apply_language_layout(EM_WIDGET_PAGE_t page)
{
    const int lang = m_cfg.Language;
    const bool master = m_cfg.BsPu == 0;
    switch (page) {
    case PAGE_LATEST_VERSION:
        place(ui->pb_HeadSetRole_2, master ? kRoleMasterRect0 : kRoleSlaveRect0, lang);
        place(ui->lb_LatestVersionNote, kLatestNoteRect, lang);
        break;
    case PAGE_NEED_UPGRADE:
        place(ui->pb_HeadSetRole, master ? kRoleMasterRect1 : kRoleSlaveRect1, lang);
        place(ui->lb_NewFirmwareNote, kNewNoteRect, lang);
        place(ui->lb_LatestVersion, kNewVersionRect, lang);
        place(ui->lb_CurrentVersion, kCurrentVersionRect, lang);
        break;
    case PAGE_CHECK_NET:
        place(ui->lb_CheckNetVersion, kCheckingRect, lang);
        break;
    case PAGE_NET_FAIL:
        place(ui->pb_retry, kRetryRect, lang);
        break;
    default:
        break;
    }
}

int DevCardDialog::main_page_switch()
{
    _show_title_buttons(true);
    // Set again on every switch: a language change re-translates the form.
    ui->lb_LatestVersionNote->setText(m_no_firmware_for_hw ? tr("此硬件版本暂无可用固件") : tr("当前已是最新版本"));
    ui->lb_CurrentVersion_2->setText(tr("固件版本：") + m_cfg.McuVer);
    _apply_role(ui->lb_RolePic_0);
    _apply_language_layout(PAGE_LATEST_VERSION);
    ui->stackedWidget->setCurrentIndex(PAGE_LATEST_VERSION);
    return 0;
}

int DevCardDialog::upg_notice_page_switch()
{
    _show_title_buttons(true);
    ui->lb_LatestVersion->setText(m_cfg.StdMcuVer);
    ui->lb_CurrentVersion->setText(tr("当前固件版本") + m_cfg.McuVer);
    _apply_role(ui->lb_RolePic_1);
    _apply_language_layout(PAGE_NEED_UPGRADE);
    ui->stackedWidget->setCurrentIndex(PAGE_NEED_UPGRADE);
    return 0;
}

int DevCardDialog::check_net_version_page_switch()
{
    _show_title_buttons(true);
    ui->lb_CurrentVersion_3->setText(tr("当前固件版本") + m_cfg.McuVer);
    _apply_role(ui->lb_RolePic_2);
    _apply_language_layout(PAGE_CHECK_NET);
    ui->stackedWidget->setCurrentIndex(PAGE_CHECK_NET);
    return 0;
}

int DevCardDialog::upg_ing_page_switch()
{
    _show_title_buttons(false);
    // A new run starts at 0; redrawing the page for a language change keeps
    // the progress made so far.
    if (current_page() != PAGE_UPGRADING)
        ui->pgbr_Upg->setValue(0);
    ui->lb_UpgProc->setText(tr("升级固件版本为") + m_cfg.StdMcuVer);
    _show_run_state();
    ui->stackedWidget->setCurrentIndex(PAGE_UPGRADING);
    return 0;
}

int DevCardDialog::upg_ok_page_switch()
{
    _show_title_buttons(true);
    ui->stackedWidget->setCurrentIndex(PAGE_UPG_OK);
    return 0;
}

int DevCardDialog::upg_fail_page_switch()
{
    _show_title_buttons(true);
    ui->stackedWidget->setCurrentIndex(PAGE_UPG_FAIL);
    return 0;
}

int DevCardDialog::net_fail_page_switch()
{
    _show_title_buttons(true);
    _apply_language_layout(PAGE_NET_FAIL);
    ui->stackedWidget->setCurrentIndex(PAGE_NET_FAIL);
    return 0;
}

// ---------------------------------------------------------------------------
// Package check

// Selects the version file of the unit's package kind that is on disk.
bool DevCardDialog::isUpgFileExists() { return cardflow::load_package_versions(m_cfg.ComName); }

void DevCardDialog::GetStdVersionInfo() { cardflow::read_package_versions(m_cfg); }

void DevCardDialog::_version_decision()
{
    GetStdVersionInfo();
    m_no_firmware_for_hw = cardflow::package_lacks_unit(m_cfg);
    if (m_no_firmware_for_hw)
        qDebug() << "package has no firmware for hardware version" << m_cfg.HdVer << "; nothing to offer";
    page_switch(cardflow::version_page(m_cfg));
}

void DevCardDialog::slot_on_download_result(int code)
{
    m_last_download_result = code;
    bool decide = false;
    const EM_WIDGET_PAGE_t page = cardflow::page_after_result(code, m_check_timer->isActive(), &decide);
    if (decide) {
        // A result that claims a package while no version file is on disk
        // (an archive that did not unpack) is a failed check, not "up to date".
        if (!isUpgFileExists()) {
            qDebug() << "package reported ready, but no version file on disk";
            page_switch(PAGE_NET_FAIL);
            return;
        }
        _version_decision();
        return;
    }
    if (page == PAGE_NET_FAIL)
        qDebug() << "111111111111111";
    if (page != PAGE_NONE)
        page_switch(page);
}

void DevCardDialog::slot_on_download_dev_file_timeout()
{
    bool decide = false;
    const bool onDisk = isUpgFileExists();
    const EM_WIDGET_PAGE_t page =
        cardflow::page_after_timer(onDisk, m_network->isRunning(), m_last_download_result, &decide);
    if (decide) {
        _version_decision();
        return;
    }
    if (page == PAGE_NET_FAIL)
        qDebug() << "2222222222222222222";
    if (page != PAGE_NONE)
        page_switch(page);
}

void DevCardDialog::on_pb_retry_clicked()
{
    page_switch(PAGE_CHECK_NET);
    _start_check();
}

// ---------------------------------------------------------------------------
// Upgrade

void DevCardDialog::on_pb_Upgrade_clicked()
{
    _notice_dialog_show(NoticeDialog::NOTICE_PAGE_UPDATE, [this](int result) {
        // Only while the offer still stands (an unplug rejects the question).
        if (result != QDialog::Accepted || m_closing || current_page() != PAGE_NEED_UPGRADE)
            return;
        page_switch(PAGE_UPGRADING);
        m_switch_to_master = false;
        m_switch_to_slave = false;
        StartUpgDev();
    });
}

void DevCardDialog::StartUpgDev()
{
    UpgradeRecord record = history_unit_record(m_cfg);
    record.source = QStringLiteral("card");
    if (is_hid()) {
        record.package_mcu = m_cfg.StdMcuVer;
        m_readback_expected = readback::expect(m_cfg.ComName, record.serial, m_cfg.StdMcuVer, QString());
        m_run_clock.start();
        m_watch.start_hid(0);
        _watch_start();
        _start_hid_upgrade(record);
        return;
    }
    _st_dev_ver_info info = cardflow::run_version_record(m_cfg, m_switch_to_master, m_switch_to_slave);
    record.package_mcu = info.StdMcuVer;
    record.package_avd = info.StdAvdVer;
    record.role_switched = m_switch_to_master || m_switch_to_slave;
    m_readback_expected = readback::expect(m_cfg.ComName, record.serial, info.StdMcuVer, info.StdAvdVer);
    m_history.begin(record);
    m_engine_result = -1;
    m_run_clock.start();
    m_watch.start(runestimate::shape_from_package(info, m_cfg.RtxDev != 0), 0);
    _watch_start();
    m_engine->Start(info);
}

void DevCardDialog::_watch_start()
{
    m_failed_why.clear();
    m_run_timer->start();
    _show_run_state();
}

void DevCardDialog::_show_run_state()
{
    if (!m_watch.running()) {
        ui->lb_UpgStage->clear();
        return;
    }
    const qint64 now = m_run_clock.elapsed();
    QString stage;
    switch (m_watch.stage_at(now)) {
    case runestimate::RunStage::Preparing: stage = tr("准备中"); break;
    case runestimate::RunStage::Mcu: stage = tr("MCU"); break;
    case runestimate::RunStage::Dsp: stage = tr("DSP"); break;
    case runestimate::RunStage::Avd: stage = tr("AVD芯片"); break;
    case runestimate::RunStage::Rtx: stage = tr("射频模块"); break;
    case runestimate::RunStage::Restarting: stage = tr("设备重启中"); break;
    case runestimate::RunStage::Checking: stage = tr("正在核对版本"); break;
    }
    const QString text =
        stage + QStringLiteral("  \u00b7  ") + tr("剩余约 %1").arg(runestimate::format_left(m_watch.left_ms(now)));
    if (ui->lb_UpgStage->text() != text)
        ui->lb_UpgStage->setText(text);
}

void DevCardDialog::_start_hid_upgrade(const UpgradeRecord &record)
{
    m_hid_img_path = app_dir_path() + QLatin1String(kHidImageDir) + QLatin1String(kHidImageName);
    m_hid_img_path_bytes = m_hid_img_path.toLocal8Bit();
    // The job records its own result; it reports to this card only.
    if (!hid_upgrade_job_start_for(this, m_hid_img_path, record)) {
        // Another upgrade of the device still runs: this run cannot start,
        // and it must not look as if it were running.
        m_history.begin(record);
        m_history.finish(kHistoryFailed, QStringLiteral("IAP, another job still running"));
        slot_upg_finished(false);
    }
}

void DevCardDialog::slot_set_upgrade_progressBar_value(int value)
{
    ui->pgbr_Upg->setValue(value);
    ui->pgbr_Upg->repaint();
    m_watch.progress(value, m_run_clock.elapsed());
    _show_run_state();
}

void DevCardDialog::slot_upg_finished(bool ok)
{
    if (m_reading_back)
        return;   // one result per run
    if (ok) {
        m_watch.engine_done(m_run_clock.elapsed());
        _show_run_state();
        // The engine only says every packet was accepted; the upgrading page
        // stays until the unit reports what it runs now. A 2.4 GHz run's
        // record comes from its job, to be written with the read-back.
        if (is_hid())
            hid_upgrade_job_take_record(this, &m_history);
        m_reading_back = true;
        m_readback = std::make_unique<readback::Job>();
        m_readback->start(m_readback_expected, [this](const readback::Result &r) { _read_back_done(r); });
        return;
    }
    _run_ended(ok, ok || is_hid() ? QString() : m_engine->failed_step());
}

// Runs inside the job's delivery: the job stays until the next run or the
// card goes.
void DevCardDialog::_read_back_done(const readback::Result &result)
{
    m_reading_back = false;
    readback::note_in_record(result, &m_history.record());
    if (!result.verified)
        qWarning().noquote() << "DevCardDialog" << m_cfg.ComName << result.message;
    // Before the page changes: its description names them.
    m_upg_ok_version->setText(result.verified ? (is_hid() ? result.mcu : result.mcu + QLatin1Char('/') + result.avd)
                                              : QString());
    _run_ended(result.verified, result.message);
    if (result.verified) {
        m_cfg.McuVer = result.mcu;
        if (!is_hid())
            m_cfg.AvdVer = result.avd;
    }
}

void DevCardDialog::_run_ended(bool ok, const QString &failedStep)
{
    // A 2.4 GHz run that failed in its job was recorded by the job; one the
    // card read back is the card's to record.
    if (ok)
        m_history.finish(kHistoryOk);
    else
        m_history.finish(kHistoryFailed, failedStep);
    if (ok)
        m_no_firmware_for_hw = false;
    m_run_timer->stop();
    m_failed_why = ok ? QString() : failedStep;
    _show_title_buttons(true);
    if (!ok) {
        page_switch(PAGE_UPG_FAIL);
        return;
    }
    cardflow::apply_successful_run(m_cfg, m_switch_to_master, m_switch_to_slave);
    page_switch(PAGE_UPG_OK);
    m_switch_to_master = false;
    m_switch_to_slave = false;
}

void DevCardDialog::on_pb_UpgOk_clicked() { page_switch(PAGE_LATEST_VERSION); }

void DevCardDialog::on_pb_Yes_clicked()
{
    ui->pb_Yes->setEnabled(false);
    page_switch(PAGE_UPGRADING);
    StartUpgDev();
    ui->pb_Yes->setEnabled(true);
}

void DevCardDialog::on_pb_No_clicked() { page_switch(PAGE_NEED_UPGRADE); }

// ---------------------------------------------------------------------------
// Role switch

void DevCardDialog::on_pb_HeadSetRole_clicked() { _role_switch(); }
void DevCardDialog::on_pb_HeadSetRole_2_clicked() { _role_switch(); }

void DevCardDialog::_role_switch()
{
    if (m_cfg.MsFunc == 0)
        return;
    if (m_cfg.BsPu == 1)
        m_switch_to_master = true;
    else
        m_switch_to_slave = true;
    if (is_hid()) {
        _hid_role_switch();
        return;
    }
    page_switch(PAGE_UPGRADING);
    StartUpgDev();
}

void DevCardDialog::_hid_role_switch()
{
    cv_util_hid hid;
    if (hid.cv_hid_init() < 0 || hid.cv_hid_open() < 0)
        return;
    const QByteArray report = cardflow::hid_role_report(m_cfg.BsPu);
    if (hid.cv_hid_write(reinterpret_cast<const unsigned char *>(report.constData()), report.size()) < 0)
        return;
    qDebug() << "主从设置开启";
    unsigned char answer[kHidReportSize];
    hid_report_prime(answer, kHidReportSize);
    const int n = hid.cv_hid_read_timeout(answer, kHidReportSize, kHidRoleAnswerTimeoutMs);
    if (n > 0 && cardflow::hid_role_answer_ok(answer, n))
        qDebug() << "主从设置完成";
}

// ---------------------------------------------------------------------------
// Closing and unplugging

void DevCardDialog::on_pb_Close_clicked() { close(); }
void DevCardDialog::slot_close() { close(); }

void DevCardDialog::closeEvent(QCloseEvent *event)
{
    if (m_closing) {
        event->accept();
        return;
    }
    const bool allowed =
        current_page() != PAGE_UPGRADING || m_moved_out || m_quit_without_asking || m_quit_confirmed;
    if (!allowed) {
        // Asked without a nested loop: the close is refused now and made
        // again when the user answers "是".
        event->ignore();
        if (m_notice_page != NoticeDialog::NOTICE_PAGE_QUIT_UPGRADE) {
            _notice_dialog_show(NoticeDialog::NOTICE_PAGE_QUIT_UPGRADE, [this](int result) {
                if (result != QDialog::Accepted || m_closing)
                    return;
                m_quit_confirmed = true;
                close();
            });
        }
        return;
    }
    if (m_notice_page >= 0)
        m_notice->reject(); // the question no longer has a card to act on
    m_closing = true;
    emit signal_Dialog_finished(this);
    event->accept();
}

void DevCardDialog::slot_dev_move_out(QString port)
{
    if (port != m_cfg.ComName)
        return;
    // The 2.4 GHz device leaves and comes back during its own upgrade.
    if (is_hid() && current_page() == PAGE_UPGRADING)
        return;
    m_moved_out = true;
    if (m_notice->isVisible())
        m_notice->reject();
    close();
}

void DevCardDialog::quit_without_asking()
{
    m_quit_without_asking = true;
    if (m_notice_page < 0)
        return;
    if (m_notice_page == NoticeDialog::NOTICE_PAGE_QUIT_UPGRADE)
        m_notice->accept();
    else
        m_notice->reject();
}

// Escape is the close button: one road, through closeEvent, which asks
// first during an upgrade.
void DevCardDialog::reject() { close(); }

void DevCardDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        close();
        return;
    }
    QDialog::keyPressEvent(event);
}

void DevCardDialog::show_notice(int page, std::function<void(int)> answered)
{
    _notice_dialog_show(page, std::move(answered));
}

void DevCardDialog::_notice_dialog_show(int page, std::function<void(int)> answered)
{
    // One question at a time per card: a question still open is declined.
    if (m_notice_page >= 0)
        m_notice->reject();
    m_overlay->resize(width() - 2 * kBackgroundInset, height() - 2 * kBackgroundInset);
    m_overlay->raise();
    m_overlay->show();
    m_notice->set_notice_page(NoticeDialog::_cv_notice_page_e(page));
    m_notice->move((width() - m_notice->width()) / 2, (height() - m_notice->height()) / 2);
    // The dialog is a panel inside the card: it must lie above the overlay
    // that dims the card, or the overlay takes its clicks and dims it too.
    m_notice->raise();
    m_notice_page = page;
    m_notice_answered = std::move(answered);
    // No nested event loop: another card's question, asked meanwhile, is
    // answered on its own; the answer comes through finished().
    m_notice->open();
}

void DevCardDialog::_on_notice_finished(int result)
{
    if (m_notice_page < 0)
        return;
    m_notice_page = -1;
    m_overlay->hide();
    // The keyboard goes back to the card's page.
    _focus_page_button(EM_WIDGET_PAGE_t(current_page()));
    std::function<void(int)> answered;
    answered.swap(m_notice_answered);
    if (answered)
        answered(result);
}

// ---------------------------------------------------------------------------
// Window handling

void DevCardDialog::on_pb_Minimize_clicked() { m_chrome->minimize(); }

// ---------------------------------------------------------------------------
// Language

void DevCardDialog::on_pb_Language_clicked()
{
    // The one translator follows at once and every window retranslates; the
    // manager also relays the change to every card.
    ui_language_cycle();
    emit signal_Translate_Changed();
}

void DevCardDialog::slot_on_retranslate_this() { SetTranslate(); }

void DevCardDialog::InitTranslate() { SetTranslate(); }

// Follows the language the settings name now, then sets the texts (a
// language value the translator shares with another, 2 and 7, still moves
// the widgets).
void DevCardDialog::SetTranslate()
{
    ui_translator_follow_settings();
    _retranslate();
}

// Any change of the program's translator sends every window a language
// change; the texts are set again from the current state, which changes
// nothing else.
void DevCardDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange)
        _retranslate();
    QDialog::changeEvent(event);
}

void DevCardDialog::_retranslate()
{
    m_cfg.Language = ui_language();
    ui->retranslateUi(this);
    ui->pb_Language->setText(tr("EN"));
    page_switch(EM_WIDGET_PAGE_t(current_page()));
    if (m_notice)
        m_notice->retranslate_this();
}
