#include "transport/tracelog.h"

#include <QDateTime>
#include <QDebug>

namespace {
const char kTimeFormat[] = "yyyy/MM/dd hh:mm:ss:zzz";
}

void trace_line(const char *module_path, int line, const char *function, const QString &message)
{
    const QString now = QDateTime::currentDateTime().toString(QLatin1String(kTimeFormat));
    // The time stamp is a QString, which the stream writes in double quotes;
    // the message itself goes out as plain text.
    qDebug() << "[" << module_path << ":" << line << ":" << function << now << "]"
             << "\n" << qUtf8Printable(message);
}
