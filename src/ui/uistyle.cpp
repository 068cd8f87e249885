/*
 * Loads the built-in style sheet once and applies it to the running application, only when the
 * application's current sheet differs from it.
 */
#include "ui/uistyle.h"

#include <QApplication>
#include <QDebug>
#include <QFile>

namespace {
const char kStyleFile[] = ":/style/brevant.qss";
} // namespace

QString ui_style_sheet()
{
    // Read on the first call only: a missing resource leaves an empty string cached, so later
    // calls neither retry nor warn again.
    static const QString sheet = [] {
        QFile file{QString::fromLatin1(kStyleFile)};
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning() << "no style sheet" << kStyleFile;
            return QString();
        }
        return QString::fromUtf8(file.readAll());
    }();
    return sheet;
}

void ui_style_apply()
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    // Nothing is styled when no application object exists or when it is not a QApplication.
    if (!app)
        return;
    const QString sheet = ui_style_sheet();
    // Setting it again would re-style every widget of the program.
    if (app->styleSheet() != sheet)
        app->setStyleSheet(sheet);
}
