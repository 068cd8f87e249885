#pragma once
#include <QDateTime>
#include <QDebug>

// Location-stamped log line: "[", module path, ":", line, ":", function, the
// local time, "]", a line break, then the message streamed after the macro.
#define BREVANT_TRACE_TIME_FORMAT "yyyy/MM/dd hh:mm:ss:zzz"
#define BREVANT_TRACE(modulePath)                                                         \
    qDebug() << "[" << modulePath << ":" << __LINE__ << ":" << __FUNCTION__               \
             << QDateTime::currentDateTime().toString(QStringLiteral(BREVANT_TRACE_TIME_FORMAT)) \
             << "]" << "\n"
