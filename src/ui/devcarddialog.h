#pragma once
#include <QByteArray>
#include <QDialog>
#include <QElapsedTimer>
#include <atomic>
#include <functional>
#include <memory>

#include "cardflow/devcardcfg.h"
#include "cardflow/runwatch.h"
#include "history/upgradehistory.h"
#include "upgrade/readback.h"

namespace Ui {
class DevCardDialog;
}
class QLabel;
class QTimer;
class MyNetwork;
class MyThread;
class NoticeDialog;
class UpgradeDev;
class UpgradeHid;
class WindowChrome;

// One window per connected unit, from identification until it is unplugged
// or closed: checks for a package, offers and runs the upgrade, shows
// progress and the result, switches the headset role. Lives on the GUI
// thread; the update client and the upgrade engine reach it through queued
// signals only.
class DevCardDialog : public QDialog
{
    Q_OBJECT
public:
    DevCardDialog(_st_DevCardDialog_Cfg &cfg, QWidget *parent = nullptr);
    ~DevCardDialog() override;

    int page_switch(EM_WIDGET_PAGE_t page);
    int current_page() const;
    const _st_DevCardDialog_Cfg &cfg() const { return m_cfg; }
    bool is_hid() const;
    // The program is ending without the user at this card (a quit signal):
    // the next close needs no confirmation, and an open quit question is
    // answered "yes" (any other question "no").
    void quit_without_asking();
    // True once the unit was reported unplugged (the card then closes).
    bool moved_out() const { return m_moved_out; }
    // Asks the question of a notice page over the dimmed card and returns at
    // once; answered (if given) runs with QDialog::Accepted or Rejected when
    // the user answers. Each card's question is answered on its own, in any
    // order with other cards' questions.
    void show_notice(int page, std::function<void(int)> answered = nullptr);

signals:
    void signal_Dialog_finished(void *card);
    void signal_Translate_Changed();

public slots:
    void slot_set_upgrade_progressBar_value(int value);
    void slot_close();
    void slot_dev_move_out(QString port);
    void slot_upg_finished(bool ok);
    void slot_on_download_result(int code);
    void slot_on_download_dev_file_timeout();
    void slot_on_retranslate_this();

private slots:
    void on_pb_Minimize_clicked();
    void on_pb_Close_clicked();
    void on_pb_HeadSetRole_clicked();
    void on_pb_HeadSetRole_2_clicked();
    void on_pb_Upgrade_clicked();
    void on_pb_UpgOk_clicked();
    void on_pb_Yes_clicked();
    void on_pb_No_clicked();
    void on_pb_retry_clicked();
    void on_pb_Language_clicked();
    void _on_notice_finished(int result);

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void reject() override;

private:
    friend class DevCardDialogTest;

    void _ui_init();
    void _ui_font_init();
    void _engine_init();
    void _country_code_init();
    void _start_check();
    void _version_decision();
    void _role_switch();
    void _hid_role_switch();
    void _start_hid_upgrade(const UpgradeRecord &record);
    void _read_back_done(const readback::Result &result);
    void _run_ended(bool ok, const QString &failedStep);
    void _release_hid_thread();
    void _show_title_buttons(bool on);
    void _apply_role(QLabel *picture);
    void _apply_language_layout(EM_WIDGET_PAGE_t page);
    void _retranslate();
    // The upgrading page's stage and time left, from the run as it goes.
    void _watch_start();
    void _show_run_state();
    // What a screen reader says of the page shown: its name and description
    // (the card's too), announced when they change.
    void _describe_page();
    QString _role_text() const;
    // The button a keyboard user starts on in each page.
    void _focus_page_button(EM_WIDGET_PAGE_t page);

    int main_page_switch();
    int upg_notice_page_switch();
    int check_net_version_page_switch();
    int upg_ing_page_switch();
    int upg_ok_page_switch();
    int upg_fail_page_switch();
    int net_fail_page_switch();

    bool isUpgFileExists();
    void GetStdVersionInfo();
    void StartUpgDev();
    void _notice_dialog_show(int page, std::function<void(int)> answered);
    void InitTranslate();
    void SetTranslate();

    std::unique_ptr<Ui::DevCardDialog> ui;
    _st_DevCardDialog_Cfg m_cfg;
    bool m_switch_to_master = false;
    bool m_switch_to_slave = false;
    bool m_moved_out = false;
    bool m_closing = false;
    bool m_quit_without_asking = false;
    bool m_quit_confirmed = false; // the user answered the quit question "是"
    // The package holds nothing for the unit's hardware version: page 0 says
    // so instead of "up to date".
    bool m_no_firmware_for_hw = false;
    // The serial engine's result as it emitted it (-1 none yet, 0 failed,
    // 1 ok), taken on the engine's thread: a card closed before the queued
    // result arrives still records what the engine reported.
    std::atomic<int> m_engine_result{-1};
    // Set before the card stops its engine: a result emitted after that is
    // the stop's, not the engine's own.
    std::atomic<bool> m_engine_stopping{false};
    std::function<void(int)> m_notice_answered;
    int m_notice_page = -1; // page of the question open now, -1 when none
    int m_last_download_result = -1;
    UpgradeDev *m_engine = nullptr;
    UpgradeHid *m_hid = nullptr;
    MyNetwork *m_network = nullptr;
    // After a run the engine called a success: the unit is identified again,
    // and only the package's versions read back make it upgraded.
    readback::Expected m_readback_expected;
    std::unique_ptr<readback::Job> m_readback;
    bool m_reading_back = false;   // a read-back runs; its result is due
    QLabel *m_upg_ok_version = nullptr;   // the versions read back, on pg_UpgOk
    MyThread *m_hid_thread = nullptr;
    QTimer *m_check_timer = nullptr;
    NoticeDialog *m_notice = nullptr;
    QWidget *m_overlay = nullptr;
    WindowChrome *m_chrome = nullptr; // frameless dragging, minimising, background
    QString m_hid_img_path;
    QByteArray m_hid_img_path_bytes;
    // The run in progress, recorded in the upgrade history when it ends.
    HistoryRun m_history;
    QLabel *m_country_code_label = nullptr;
    // The run as a person watches it: stage and time left.
    cardflow::RunWatch m_watch;
    QElapsedTimer m_run_clock;
    QTimer *m_run_timer = nullptr;
    QString m_failed_why;   // why the last run failed, for the failure page's description
};
