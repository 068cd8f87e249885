#include "transport/tracelog.h"

#include <QDateTime>

namespace {
const char kTimeFormat[] = "yyyy/MM/dd hh:mm:ss:zzz";
}

QDebug trace_stream(const char *module_path, int line, const char *function)
{
    const QString now = QDateTime::currentDateTime().toString(QLatin1String(kTimeFormat));
    // The time stamp is a QString, which the stream writes in double quotes.
    QDebug d = qDebug();
    d << "[" << module_path << ":" << line << ":" << function << now << "]" << "\n";
    return d;
}

void trace_line(const char *module_path, int line, const char *function, const QString &message)
{
    // The message itself goes out as plain text.
    trace_stream(module_path, line, function) << qUtf8Printable(message);
}
