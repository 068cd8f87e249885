#pragma once
// Helpers of the user-interface flow tests: an application directory with
// its settings, upgrade packages the simulators accept, and driving the real
// windows by object name.
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include "package_writer.h"
#include "ui/devcardcfg.h"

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
// Clicks a button of the next notice dialog shown, through the event loop
// that runs it modally; owned by the test, so an unused answer never
// outlives it.
class NoticeAnswer
{
public:
    explicit NoticeAnswer(const char *button);
    bool answered() const { return m_answered; }

private:
    void poll();

    QString m_button;
    QTimer m_timer;
    bool m_answered = false;
};
// Current page of a card.
int page(QWidget *card);
QString text_of(QWidget *w, const char *name);

} // namespace cardtest
