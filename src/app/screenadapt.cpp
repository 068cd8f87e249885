/*
 * Turns on Qt's high-DPI scaling before the application object exists.
 */
#include "app/screenadapt.h"

#include <QCoreApplication>

void set_screen_auto_adapt()
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    qputenv("QT_AUTO_SCREEN_SCALE_FACTOR", "1");
}
