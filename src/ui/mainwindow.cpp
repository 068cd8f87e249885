#include "ui/mainwindow.h"
#include "ui_mainwindow.h"

#include "app/myfontloader.h"
#include "app/settingkeys.h"
#include "app/settingmanage.h"
#include "discovery/uartprobe.h"
#include "package/upgradedirlock.h"
#include "package/upgvermanage.h"
#include "ui/devcarddialog.h"
#include "ui/settingsfiledialog.h"
#include "ui/uimanage.h"
#include "ui/uipixmap.h"
#include "ui/uitranslate.h"
#include "ui/windowchrome.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace {
constexpr int kLocalUpgradeOn = 1;

// Typed anywhere before Return, opens the settings-file editor.
const char kEditorKeySequence[] = "KT482";
const char kEditorTitle[] = "ini文件编辑";

const char kProductPageUrl[] = "https://www.brevantse.com/products/wireless-intercom-headset";

const QSize kProductPictureSize(220, 220);
constexpr int kDotsCycle = 4; // no dot, one, two, three

constexpr int kFontLinkPx = 12;
constexpr int kFontTextPx = 14;
constexpr int kFontProductPx = 33;
constexpr int kProductLetterSpacingPx = 4;

void set_font(QWidget *widget, QFont font, int pixels, qreal spacing = 0)
{
    font.setPixelSize(pixels);
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    widget->setFont(font);
}
} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Ui::MainWindow>())
{
    UiInit();
    _clear_dev_upgrade_file();
    DevProbeInit();
}

MainWindow::~MainWindow()
{
    // Whether or not the window was closed first: no more announcements here.
    m_closing = true;
    disconnect(m_find_connection);
    disconnect(m_finished_connection);
    m_dots_timer->stop();
    UiManage *manager = UiManage::get_instance();
    if (m_close_without_asking)
        manager->StopWithoutAsking();
    else
        manager->Stop();
    _wait_for_kept_cards();
    // Delivers discovery's pending announcement while it waits, so a scan
    // thread sitting in its blocking emission can finish.
    UartProbe::get_instance()->Stop();
}

void MainWindow::_wait_for_kept_cards()
{
    // A card whose user chose to let its upgrade run on stays open; the
    // program ends when that card closes (upgrade done and closed, or the
    // unit unplugged). Ending now would cut the upgrade off mid-flash.
    UiManage *manager = UiManage::get_instance();
    if (manager->list_is_empty())
        return;
    qInfo() << "MainWindow: waiting for" << manager->list_size() << "card(s) kept open";
    QList<QPointer<DevCardDialog>> kept;
    for (DevCardDialog *card : manager->cards())
        kept << card;
    QEventLoop loop;
    connect(manager, &UiManage::signal_UiList_all_finished, &loop, &QEventLoop::quit);
    if (!manager->list_is_empty())
        loop.exec();
    // The last card deletes itself later, but this loop ends with its close:
    // run that delete now, so its engine is stopped before the program ends.
    for (const QPointer<DevCardDialog> &card : kept) {
        if (card)
            QCoreApplication::sendPostedEvents(card, QEvent::DeferredDelete);
    }
}

void MainWindow::UiInit()
{
    ui->setupUi(this);
    InitTranslate();
    setFixedSize(kWindowWidth, kWindowHeight);
    m_chrome = WindowChrome::install(this);

    ui->label->setPixmap(ui_pixmap(QStringLiteral("MainEarphones.png"), kProductPictureSize));

    m_wait_text = tr("请连接设备");
    ui->lb_check_dev_link->setText(m_wait_text);
    m_dots_timer = new QTimer(this);
    m_dots_timer->setObjectName(QStringLiteral("tm_Dots"));
    m_dots_timer->setInterval(kDotsIntervalMs);
    connect(m_dots_timer, &QTimer::timeout, this, &MainWindow::_dots_tick);
    m_dots_timer->start();

    _ui_font_init();
}

void MainWindow::_dots_tick()
{
    m_dots = QString(m_dots_count % kDotsCycle, QLatin1Char('.'));
    ++m_dots_count;
    ui->lb_check_dev_link->setText(m_wait_text + m_dots);
}

void MainWindow::_ui_font_init()
{
    MyFontLoader *loader = MyFontLoader::get_instance();
    QFont *medium = loader->load_font(FONT_PINGFANGMEDIUM_TYPE);
    QFont *other = loader->load_font(FONT_ALIBABA_PUHUITI_REGULAR_TYPE);
    QFont *regular = loader->load_font(FONT_PINGFANGREGULAR_TYPE);
    if (!medium || !other || !regular)
        return; // the form's sizes on the system font
    set_font(ui->pb_product_link, *medium, kFontLinkPx);
    set_font(ui->lb_check_dev_link, *medium, kFontTextPx);
    set_font(ui->pb_Language, *medium, kFontTextPx);
    set_font(ui->lb_ProductName, *medium, kFontProductPx, kProductLetterSpacingPx);
}

void MainWindow::_clear_dev_upgrade_file()
{
    if (SettingManage::get_instance()->settings_get(QLatin1String(kKeyLocalUpgrade)).toInt() == kLocalUpgradeOn)
        return; // the package on disk is what a local upgrade uses
    // A command-line run downloading or upgrading from it keeps it.
    upgrade_dir_clear(UpgVerManage::get_instance()->get_upg_file_path());
}

void MainWindow::DevProbeInit()
{
    UartProbe *probe = UartProbe::get_instance();
    UiManage *manager = UiManage::get_instance();
    // By signature, like the manager's: discovery may be emitting when the
    // connection is dropped.
    m_find_connection = connect(probe, SIGNAL(signal_find_dev()), this, SLOT(slot_find_dev()));
    m_finished_connection =
        connect(manager, &UiManage::signal_UiList_all_finished, this, &MainWindow::slot_not_find_dev);
    // The manager listens before the first unit can be announced.
    manager->Start();
    probe->Start();
}

void MainWindow::slot_find_dev()
{
    if (m_closing)
        return; // delivered late, while discovery is being stopped
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    show();
    hide();
}

void MainWindow::slot_not_find_dev()
{
    SetTranslate(); // the language may have been changed on a card
    show();
}

// ---------------------------------------------------------------------------
// Translation

void MainWindow::InitTranslate()
{
    SetTranslate();
}

void MainWindow::SetTranslate()
{
    ui_translator_follow_settings();
    _retranslate();
}

void MainWindow::_retranslate()
{
    ui->retranslateUi(this);
    m_wait_text = m_closing ? tr("正在退出") : tr("请连接设备");
    ui->lb_check_dev_link->setText(m_wait_text + m_dots);
}

void MainWindow::changeEvent(QEvent *event)
{
    // The program's translator replaced (or any other installed or removed)
    // lands here.
    if (event->type() == QEvent::LanguageChange)
        _retranslate();
    QMainWindow::changeEvent(event);
}

void MainWindow::on_pb_Language_clicked()
{
    ui_language_cycle();
    SetTranslate();
}

// ---------------------------------------------------------------------------
// Keys, buttons, window handling

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // Return belongs to the editor's key sequence (and does nothing else,
    // even on a button with the focus); Space presses that button.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (m_sequence_typed)
            _open_settings_file_dialog();
        m_typed_keys.clear();
        m_sequence_typed = false;
    } else {
        // Only containment counts, so only the tail that can still begin
        // the sequence is kept.
        const QString sequence = QLatin1String(kEditorKeySequence);
        m_typed_keys += event->text();
        if (m_typed_keys.contains(sequence)) {
            m_sequence_typed = true;
            m_typed_keys.clear();
        } else {
            m_typed_keys = m_typed_keys.right(sequence.size() - 1);
        }
    }
    QMainWindow::keyPressEvent(event);
}

void MainWindow::_open_settings_file_dialog()
{
    m_settings_dialog = new SettingsFileDialog(this);
    m_settings_dialog->setWindowTitle(QString::fromUtf8(kEditorTitle));
    m_settings_dialog->setModal(true);
    m_settings_dialog->setAttribute(Qt::WA_DeleteOnClose);
    m_settings_dialog->show();
}

SettingsFileDialog *MainWindow::settings_file_dialog() const
{
    return m_settings_dialog.data();
}

void MainWindow::on_pb_product_link_clicked()
{
    QDesktopServices::openUrl(QUrl(QLatin1String(kProductPageUrl)));
}

void MainWindow::close_without_asking()
{
    m_close_without_asking = true;
    close();
}

void MainWindow::on_pb_Close_clicked()
{
    close();
}

void MainWindow::on_pb_Minimize_clicked()
{
    m_chrome->minimize();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    disconnect(m_find_connection);
    disconnect(m_finished_connection);
    m_closing = true;
    // An open editor (only a signal can close the window past its modality)
    // releases its plain working copy of the settings on its own close.
    if (m_settings_dialog)
        m_settings_dialog->close();
    m_wait_text = tr("正在退出");
    ui->lb_check_dev_link->setText(m_wait_text + m_dots);
    _clear_dev_upgrade_file();
    event->accept();
    // Discovery and the card manager are stopped by the destructor.
}
