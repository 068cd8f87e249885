/*
 * Resolves built-in picture names under the ":/pic/" prefix into icons and pixmaps.
 */
#include "ui/uipixmap.h"

QIcon ui_icon(const QString &name)
{
    return QIcon(QStringLiteral(":/pic/") + name);
}

QPixmap ui_pixmap(const QString &name, QSize logical)
{
    return ui_icon(name).pixmap(logical);
}
