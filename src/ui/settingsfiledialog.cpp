#include "ui/settingsfiledialog.h"
#include "ui_settingsfiledialog.h"

#include "app/filecodebase64.h"
#include "app/settingmanage.h"

#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>

namespace {
// Dialog with minimise, maximise and close buttons.
const Qt::WindowFlags kDialogFlags = Qt::Dialog | Qt::WindowMinimizeButtonHint
    | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint;
} // namespace

SettingsFileDialog::SettingsFileDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::SettingsFileDialog)
{
    ui->setupUi(this);
    setWindowFlags(kDialogFlags);

    // Write a live store's changes (the language) into the encoded file
    // first: decoding over its working copy would otherwise drop them, and
    // the editor would not show what the program really uses.
    SettingManage::destroy_instance();
    FileCodeBase64 codec;
    codec.file_decode(SettingManage::encoded_file_path(), SettingManage::working_copy_path());
    QFile file(SettingManage::working_copy_path());
    if (file.open(QIODevice::ReadOnly))
        ui->txed_File->setPlainText(QString::fromUtf8(file.readAll()));
}

SettingsFileDialog::~SettingsFileDialog()
{
    delete ui;
}

bool SettingsFileDialog::_save_working_copy()
{
    const QString tmpPath = SettingManage::working_copy_path();
    if (!QDir().mkpath(QFileInfo(tmpPath).absolutePath()))
        return false;
    QFile file(tmpPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    const QByteArray text = ui->txed_File->toPlainText().toUtf8();
    const bool written = file.write(text) == text.size();
    file.close();
    if (!written)
        return false;
    // An empty text encodes to nothing; saying "saved" would be a lie.
    FileCodeBase64 codec;
    return codec.file_encode(tmpPath, SettingManage::encoded_file_path());
}

void SettingsFileDialog::on_pb_SaveFile_clicked()
{
    if (!_save_working_copy()) {
        _show_save_error();
        return; // keep the dialog and the typed text
    }
    _lastError.clear();
    close();
}

void SettingsFileDialog::_show_save_error()
{
    _lastError = tr("设置文件保存失败");
    qWarning() << "SettingsFileDialog: save failed," << SettingManage::encoded_file_path();
    auto *box = new QMessageBox(QMessageBox::Warning, windowTitle(), _lastError, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("mb_SaveError"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void SettingsFileDialog::on_pb_Cancle_clicked()
{
    close();
}

void SettingsFileDialog::closeEvent(QCloseEvent *event)
{
    _release_working_copy();
    QDialog::closeEvent(event);
}

void SettingsFileDialog::showEvent(QShowEvent *event)
{
    _released = false; // shown again: the next close releases again
    QDialog::showEvent(event);
}

void SettingsFileDialog::done(int result)
{
    // Escape and reject() end here without a close event.
    _release_working_copy();
    QDialog::done(result);
}

void SettingsFileDialog::_release_working_copy()
{
    if (_released)
        return;
    _released = true;
    if (!SettingManage::isInited())
        QFile::remove(SettingManage::working_copy_path());
    SettingManage::destroy_instance();
}
