#include "transport/tracelog.h"

#include <QDateTime>

#include <mutex>

Q_LOGGING_CATEGORY(lcWire, "brevant.wire", QtInfoMsg)

namespace {
const char kTimeFormat[] = "yyyy/MM/dd hh:mm:ss:zzz";

// Local time goes through the C library's time-zone state. Its own lock is
// invisible to ThreadSanitizer, so time stamps are taken one at a time here;
// trace lines are the only place the program formats local time.
QString local_time_stamp()
{
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    return QDateTime::currentDateTime().toString(QLatin1String(kTimeFormat));
}
} // namespace

QDebug trace_stream(const char *module_path, int line, const char *function)
{
    const QString now = local_time_stamp();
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
