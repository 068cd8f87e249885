#pragma once
#include <QDialog>

#include <memory>

class QPushButton;

namespace Ui {
class NoticeDialog;
}

// Small question box a device card shows over itself: choose a page with
// set_notice_page(), open() it and act on finished() (Accepted/Rejected).
// Escape or any close without a button rejects.
//
// The dialog is frameless. Given a parent it sits inside the parent as a
// child widget, so the parent places it in its own coordinates (it starts at
// the centre of a 610 x 330 card); without a parent it is a window. On every
// page the highlighted (orange) button is the default one, so Return never
// quits a running upgrade.
class NoticeDialog : public QDialog
{
    Q_OBJECT
public:
    // Pages; the value is the stacked-widget index.
    enum _cv_notice_page_e : int {
        NOTICE_PAGE_QUIT_UPGRADE = 0,    // "确认退出升级？": pb_Yes quits (accept), pb_No keeps going (reject)
        NOTICE_PAGE_DRV_NOT_INSTALL = 1, // driver not installed: pb_IKnowIt (accept)
        NOTICE_PAGE_MIC_LOW_BAT = 2,     // microphone battery low: pb_IKnowIt_2 (accept)
        NOTICE_PAGE_UPGRADE_FAIL = 3,    // upgrade failed, retry?: pb_No_3 (reject), pb_Yes_3 (accept)
        NOTICE_PAGE_UPDATE = 4,          // "是否需要升级？": pb_No_2 (reject), pb_Yes_2 (accept)
    };

    explicit NoticeDialog(QWidget *parent = nullptr);
    ~NoticeDialog() override;

    // Sets the texts again, resizes the dialog to the page and shows it.
    // A value outside the enum only sets the texts.
    void set_notice_page(_cv_notice_page_e page);

    // Sets the window title and every text from the installed translators.
    void retranslate_this();

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    // Tab stays among the page's buttons: inside a card the dialog is a
    // child widget, and the keyboard must not reach the dimmed card.
    bool focusNextPrevChild(bool next) override;

private:
    void _ui_init();
    void _pb_slots_connect();
    void _ui_font_init();
    QPushButton *_highlighted_button(_cv_notice_page_e page) const;

    std::unique_ptr<Ui::NoticeDialog> ui;
};
