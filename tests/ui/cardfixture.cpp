/*
 * AppDir points BREVANT_APP_DIR at a temporary directory and drops the settings and version
 * singletons when created and when destroyed. The widget helpers find buttons and labels by object
 * name and click either directly or through the top-level window at a widget's centre.
 * NoticeAnswer polls every 20 ms for a visible NoticeDialog button and clicks it once. NoticeGuard
 * rejects whatever NoticeDialog is visible after 20 s.
 */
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
// Hang guard of an armed answer whose question has not come yet.
constexpr int kAnswerGuardMs = 30000;
// After this a question still open is declined (see NoticeGuard).
constexpr int kNoticeGuardMs = 20000;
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
    // Every unit gets the same fixed SN string.
    cfg.SN = "3030303030303030303031";
    return cfg;
}

bool click(QWidget *w, const char *name)
{
    auto *b = w->findChild<QPushButton *>(QLatin1String(name));
    // Returns false without clicking when the button is missing, hidden or disabled, so a test can
    // assert that the button was really usable.
    if (!b || !b->isVisible() || !b->isEnabled())
        return false;
    QTest::mouseClick(b, Qt::LeftButton);
    return true;
}

void pointer_click(QWidget *target)
{
    QWidget *top = target->window();
    // The centre is mapped into top-level coordinates because the click goes to the window handle,
    // not to target.
    const QPoint at = target->mapTo(top, target->rect().center());
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
}

QWidget *widget_at_centre(QWidget *target)
{
    QWidget *top = target->window();
    return top->childAt(target->mapTo(top, target->rect().center()));
}

QPushButton *visible_notice_button(const char *name)
{
    for (QWidget *w : QApplication::allWidgets()) {
        auto *notice = qobject_cast<NoticeDialog *>(w);
        if (!notice || !notice->isVisible())
            continue;
        auto *b = notice->findChild<QPushButton *>(QLatin1String(name));
        if (b && b->isVisible())
            return b;
    }
    return nullptr;
}

NoticeAnswer::NoticeAnswer(const char *button) : m_button(QLatin1String(button))
{
    QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
    m_timer.start(kAnswerPollMs);
}

// Keeps the event loop running until the answer is given, for at most 30 s. The result is ignored,
// so a question that never came lets the test go on to its own checks.
NoticeAnswer::~NoticeAnswer()
{
    (void)QTest::qWaitFor([this] { return m_answered; }, kAnswerGuardMs);
}

void NoticeAnswer::poll()
{
    // The timer stops on the first match, so each NoticeAnswer clicks at most one button.
    if (QPushButton *b = visible_notice_button(m_button.toLatin1().constData())) {
        m_timer.stop();
        m_answered = true;
        pointer_click(b);
    }
}

NoticeGuard::NoticeGuard()
{
    m_timer.setSingleShot(true);
    // Only dialogs visible when the single-shot timer fires are rejected, and this happens once.
    QObject::connect(&m_timer, &QTimer::timeout, [] {
        for (QWidget *w : QApplication::allWidgets()) {
            if (auto *notice = qobject_cast<NoticeDialog *>(w); notice && notice->isVisible())
                notice->reject();
        }
    });
    m_timer.start(kNoticeGuardMs);
}

int page(QWidget *card)
{
    auto *stack = card->findChild<QStackedWidget *>(QStringLiteral("stackedWidget"));
    // -1 when the card has no stackedWidget.
    return stack ? stack->currentIndex() : -1;
}

QString text_of(QWidget *w, const char *name)
{
    // Labels are checked before buttons; the result is an empty string when neither has that name.
    if (auto *l = w->findChild<QLabel *>(QLatin1String(name)))
        return l->text();
    if (auto *b = w->findChild<QPushButton *>(QLatin1String(name)))
        return b->text();
    return QString();
}

} // namespace cardtest
