#pragma once
#include <QDialog>

namespace Ui {
class SettingsFileDialog;
}

// Hidden editor of the encoded settings file: shows the decoded INI text and
// saves it back encoded. Closing it (by any path) drops the settings store,
// so the next read sees the saved text.
class SettingsFileDialog : public QDialog
{
    Q_OBJECT
public:
    explicit SettingsFileDialog(QWidget *parent = nullptr);
    ~SettingsFileDialog() override;

    // The last save error shown to the user; empty after a good save.
    QString last_error() const { return _lastError; }

public slots:
    void done(int result) override;

private slots:
    void on_pb_SaveFile_clicked();
    void on_pb_Cancle_clicked();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    bool _save_working_copy();
    void _show_save_error();
    void _release_working_copy();

    Ui::SettingsFileDialog *ui;
    QString _lastError;
    bool _released = false;
};
