#include "cardfixture.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include "app/settingmanage.h"
#include "package/upgvermanage.h"
#include "ui/noticedialog.h"

namespace cardtest {
namespace {
// How often an armed answer looks for the notice dialog.
constexpr int kAnswerPollMs = 20;
} // namespace

AppDir::AppDir()
{
    qputenv("BREVANT_APP_DIR", m_dir.path().toLocal8Bit());
    SettingManage::destroy_instance();
    UpgVerManage::destroy_instance();
}

AppDir::~AppDir()
{
    SettingManage::destroy_instance();
    UpgVerManage::destroy_instance();
}

void AppDir::settings(quint16 serverPort, const QString &extra) const
{
    SettingManage::destroy_instance();
    SettingManage::write_encoded_settings(
        QString("[Config]\nNet=0\nTestNet=http://127.0.0.1:%1\nRequestTimeoutMs=5000\n%2").arg(serverPort).arg(extra));
}

_st_DevCardDialog_Cfg unit_cfg(const QString &port, int role, const QString &mcu, const QString &avd,
                               const QString &hd, int rtx, int msFunc)
{
    _st_DevCardDialog_Cfg cfg;
    cfg.MsFunc = msFunc;
    cfg.BsPu = role;
    cfg.RtxDev = rtx;
    cfg.ComName = port;
    cfg.McuVer = mcu;
    cfg.AvdVer = avd;
    cfg.HdVer = hd;
    cfg.SN = "3030303030303030303031";
    return cfg;
}

bool click(QWidget *w, const char *name)
{
    auto *b = w->findChild<QPushButton *>(QLatin1String(name));
    if (!b || !b->isVisible() || !b->isEnabled())
        return false;
    QTest::mouseClick(b, Qt::LeftButton);
    return true;
}

NoticeAnswer::NoticeAnswer(const char *button) : m_button(QLatin1String(button))
{
    QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
    m_timer.start(kAnswerPollMs);
}

void NoticeAnswer::poll()
{
    for (QWidget *w : QApplication::allWidgets()) {
        auto *notice = qobject_cast<NoticeDialog *>(w);
        if (!notice || !notice->isVisible())
            continue;
        if (auto *b = notice->findChild<QPushButton *>(m_button)) {
            m_timer.stop();
            m_answered = true;
            QTest::mouseClick(b, Qt::LeftButton);
            return;
        }
    }
}

int page(QWidget *card)
{
    auto *stack = card->findChild<QStackedWidget *>(QStringLiteral("stackedWidget"));
    return stack ? stack->currentIndex() : -1;
}

QString text_of(QWidget *w, const char *name)
{
    if (auto *l = w->findChild<QLabel *>(QLatin1String(name)))
        return l->text();
    if (auto *b = w->findChild<QPushButton *>(QLatin1String(name)))
        return b->text();
    return QString();
}

} // namespace cardtest
