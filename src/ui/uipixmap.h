#pragma once
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

// Pictures built into the program under ":/pic/" (see resources/pic). Each
// name comes at its logical size and at twice that ("X@2x.png"); these helpers
// go through QIcon so that high-density screens get the @2x file.

// The picture as an icon, e.g. ui_icon("close.png").
QIcon ui_icon(const QString &name);

// The picture at the logical size, sharp on the current screen: its
// devicePixelRatio is set when the @2x file was used. Null if the name is unknown.
QPixmap ui_pixmap(const QString &name, QSize logical);
