#include "ui/noticedialog.h"
#include "ui_noticedialog.h"

#include "app/myfontloader.h"
#include "ui/uipixmap.h"
#include "ui/uistyle.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace {
constexpr int kPageCount = 5;
constexpr int kDialogWidth = 264;
// Dialog height of each page, by _cv_notice_page_e.
constexpr int kPageHeights[kPageCount] = {161, 161, 161, 210, 169};
// Top-left corner that centres the dialog in a 610 x 330 card.
constexpr int kInitialX = 173;
constexpr int kInitialY = 85;
constexpr qreal kShadowBlurRadius = 8;
constexpr int kFontPixelSize = 14;
const QSize kFailPictureSize(60, 60);

bool valid_page(int page)
{
    return page >= 0 && page < kPageCount;
}
} // namespace

NoticeDialog::NoticeDialog(QWidget *parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::NoticeDialog>())
{
    ui_style_apply();
    ui->setupUi(this);
    _ui_init();
    _pb_slots_connect();
}

NoticeDialog::~NoticeDialog() = default;

void NoticeDialog::_ui_init()
{
    setAttribute(Qt::WA_TranslucentBackground);
    // No Qt::Dialog type: with a parent the dialog is drawn inside its card,
    // which dims itself behind it and places it in card coordinates.
    setWindowFlags(Qt::FramelessWindowHint);
    setGeometry(kInitialX, kInitialY, kDialogWidth, kPageHeights[NOTICE_PAGE_QUIT_UPGRADE]);

    auto *shadow = new QGraphicsDropShadowEffect(ui->frame_Panel);
    shadow->setOffset(0, 0);
    shadow->setColor(Qt::black);
    shadow->setBlurRadius(kShadowBlurRadius);
    ui->frame_Panel->setGraphicsEffect(shadow);

    ui->lb_UpgFailPic->setPixmap(ui_pixmap(QStringLiteral("UpgFail.png"), kFailPictureSize));
    _ui_font_init();
}

void NoticeDialog::_pb_slots_connect()
{
    for (QPushButton *b : {ui->pb_Yes, ui->pb_IKnowIt, ui->pb_IKnowIt_2, ui->pb_Yes_2, ui->pb_Yes_3})
        connect(b, &QPushButton::clicked, this, &QDialog::accept);
    for (QPushButton *b : {ui->pb_No, ui->pb_No_2, ui->pb_No_3})
        connect(b, &QPushButton::clicked, this, &QDialog::reject);
}

void NoticeDialog::_ui_font_init()
{
    const QFont *loaded = MyFontLoader::get_instance()->load_font(FONT_PINGFANGMEDIUM_TYPE);
    if (!loaded)
        return;
    QFont font(*loaded);
    font.setPixelSize(kFontPixelSize);
    font.setStyleStrategy(QFont::PreferAntialias);
    const QList<QWidget *> texts = {
        ui->lb_sure_exit_upgrade, ui->lb_DrvInstallRetry, ui->lb_MicLowBat, ui->lb_UpgradeFail,
        ui->lb_sure_upgrade, ui->pb_Yes, ui->pb_No, ui->pb_IKnowIt, ui->pb_IKnowIt_2,
        ui->pb_No_3, ui->pb_Yes_3, ui->pb_No_2, ui->pb_Yes_2,
    };
    for (QWidget *w : texts)
        w->setFont(font);
}

void NoticeDialog::retranslate_this()
{
    ui->retranslateUi(this);
}

QPushButton *NoticeDialog::_highlighted_button(_cv_notice_page_e page) const
{
    switch (page) {
    case NOTICE_PAGE_QUIT_UPGRADE:
        return ui->pb_No;
    case NOTICE_PAGE_DRV_NOT_INSTALL:
        return ui->pb_IKnowIt;
    case NOTICE_PAGE_MIC_LOW_BAT:
        return ui->pb_IKnowIt_2;
    case NOTICE_PAGE_UPGRADE_FAIL:
        return ui->pb_Yes_3;
    case NOTICE_PAGE_UPDATE:
        return ui->pb_Yes_2;
    }
    return nullptr;
}

void NoticeDialog::set_notice_page(_cv_notice_page_e page)
{
    retranslate_this();
    if (!valid_page(page))
        return;
    resize(kDialogWidth, kPageHeights[page]);
    ui->stackedWidget->setCurrentIndex(page);
    // Return presses the highlighted button; on the quit page that is the
    // one that keeps the upgrade running.
    _highlighted_button(page)->setDefault(true);
    if (isVisible())
        _highlighted_button(page)->setFocus();
}

void NoticeDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Inside a card the dialog does not take the focus by itself; without
    // it Escape and Return would go to the card.
    if (QPushButton *highlighted = _highlighted_button(_cv_notice_page_e(ui->stackedWidget->currentIndex())))
        highlighted->setFocus();
}

bool NoticeDialog::focusNextPrevChild(bool next)
{
    QList<QPushButton *> buttons;
    for (QPushButton *b : ui->stackedWidget->currentWidget()->findChildren<QPushButton *>()) {
        if (b->isVisible() && b->isEnabled())
            buttons << b;
    }
    // In the order they stand, left to right.
    std::sort(buttons.begin(), buttons.end(),
              [](const QPushButton *a, const QPushButton *b) { return a->x() < b->x(); });
    if (buttons.isEmpty())
        return false;
    const int at = buttons.indexOf(qobject_cast<QPushButton *>(focusWidget()));
    const int count = buttons.size();
    const int to = at < 0 ? 0 : (at + (next ? 1 : count - 1)) % count;
    buttons[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void NoticeDialog::changeEvent(QEvent *event)
{
    // A translator was installed or removed somewhere: follow it at once.
    if (event->type() == QEvent::LanguageChange)
        retranslate_this();
    QDialog::changeEvent(event);
}
