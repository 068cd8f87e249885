#pragma once
#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace Ui {
class MainWindow;
}
class QTimer;
class SettingsFileDialog;
class WindowChrome;

// The waiting screen: asks the user to connect a unit, with the product name
// and picture, a link to the product page and a language button. It starts
// the card manager and discovery, hides itself while device cards are open
// and shows itself again when the last one has closed. Typing the editor's
// key sequence and Return opens the hidden settings-file editor. Destroying
// it ends the device flow: every card closes, then discovery stops.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    static constexpr int kWindowWidth = 610;
    static constexpr int kWindowHeight = 330;
    static constexpr int kDotsIntervalMs = 500;

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    void InitTranslate();
    void SetTranslate();

    // Closes the window on the system's request (a quit signal): the cards
    // then close without asking, even in the middle of an upgrade.
    void close_without_asking();

    // The last editor opened by the key sequence, while it is open.
    SettingsFileDialog *settings_file_dialog() const;

public slots:
    void slot_find_dev();
    void slot_not_find_dev();

private slots:
    void on_pb_Close_clicked();
    void on_pb_Minimize_clicked();
    void on_pb_product_link_clicked();
    void on_pb_Language_clicked();
    void _dots_tick();

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void UiInit();
    void _ui_font_init();
    void _clear_dev_upgrade_file();
    void DevProbeInit();
    void _retranslate();
    void _open_settings_file_dialog();
    void _wait_for_kept_cards();

    std::unique_ptr<Ui::MainWindow> ui;
    QPointer<SettingsFileDialog> m_settings_dialog;
    WindowChrome *m_chrome = nullptr; // frameless dragging, minimising, background
    QTimer *m_dots_timer = nullptr;
    QString m_wait_text;
    QString m_dots;
    int m_dots_count = 0;
    bool m_closing = false;
    bool m_close_without_asking = false;
    // The editor's key sequence: the last keys typed (never longer than the
    // sequence) and whether the whole sequence has been typed since Return.
    QString m_typed_keys;
    bool m_sequence_typed = false;
    QMetaObject::Connection m_find_connection;
    QMetaObject::Connection m_finished_connection;
};
