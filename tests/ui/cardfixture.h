#pragma once
// Helpers of the user-interface flow tests: an application directory with
// its settings, upgrade packages the simulators accept, and driving the real
// windows by object name.
#include <QPushButton>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include "package_writer.h"
#include "cardflow/devcardcfg.h"

namespace cardtest {

using pkgmaker::Versions;
using pkgmaker::write_headset_package;
using pkgmaker::write_hid_package;

// A fresh application directory that BREVANT_APP_DIR points to; the settings
// store and the version store are dropped so that they read it anew.
class AppDir
{
public:
    AppDir();
    ~AppDir();
    QString path() const { return m_dir.path(); }
    // Writes the encoded settings: the test server as Config/Net 0 plus extra lines.
    void settings(quint16 serverPort, const QString &extra = QString()) const;

private:
    QTemporaryDir m_dir;
};

// The configuration the card manager would hand to a card for this unit.
_st_DevCardDialog_Cfg unit_cfg(const QString &port, int role, const QString &mcu, const QString &avd,
                               const QString &hd, int rtx = 0, int msFunc = 0);

// Clicks a push button of w (or of its children) by object name.
bool click(QWidget *w, const char *name);
// Clicks where a person's pointer would: at the centre of target, as a
// press and release on its top-level window, so that whichever widget is
// really on top at that point receives it.
void pointer_click(QWidget *target);
// The widget a pointer at the centre of target reaches in its window.
QWidget *widget_at_centre(QWidget *target);
// The visible notice dialog's button of that name, or null.
QPushButton *visible_notice_button(const char *name);
// Clicks, with the pointer, a button of the next notice dialog shown, while
// the event loop runs; owned by the test. Its end waits (bounded) until it
// has answered, so a question asked inside its scope is answered within it.
class NoticeAnswer
{
public:
    explicit NoticeAnswer(const char *button);
    ~NoticeAnswer();
    bool answered() const { return m_answered; }

private:
    void poll();

    QString m_button;
    QTimer m_timer;
    bool m_answered = false;
};
// Declines every question still open after a guard time, so that a
// question nobody can answer (a nested event loop waiting for it) ends the
// test as a failure instead of a hang. Owned by the test.
class NoticeGuard
{
public:
    NoticeGuard();

private:
    QTimer m_timer;
};
// Current page of a card.
int page(QWidget *card);
QString text_of(QWidget *w, const char *name);

} // namespace cardtest
