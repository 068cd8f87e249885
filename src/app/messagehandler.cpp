#include "app/messagehandler.h"

#include "app/appdir.h"
#include "app/sharedlog.h"

#include <QTextCodec>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {
const char kConsoleOnlyWord[] = "console";

// Created on first use and never destroyed: threads may still log while
// static objects are torn down at exit.
// std::mutex rather than QMutex: the platform's QMutex is built on futexes
// that ThreadSanitizer cannot see, and this lock orders every log line.
struct LogSink {
    std::mutex mutex;
    SharedLog file; // named on the first line (log_file_path), under the mutex
};

LogSink &sink()
{
    static LogSink *s = new LogSink;
    return *s;
}

// Set while this thread is inside the handler; anything logged from within
// (for example by Qt while opening the file) must not wait for the mutex the
// same thread already holds.
thread_local bool tl_inHandler = false;

void write_console_copy(const QString &msg)
{
    // The copy ends at the first NUL, as a C string would.
    const QByteArray utf8 = msg.toUtf8();
    const QString text = QString::fromUtf8(utf8.constData());
    QTextCodec *gbk = QTextCodec::codecForName("GBK");
    QByteArray out = gbk ? gbk->fromUnicode(text) : text.toLocal8Bit();
    out.append('\n');
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    std::fflush(stdout);
}

void write_file_line(LogSink &s, const QString &line)
{
    // Finding the place may log (the per-user directory is made on the way);
    // those lines take the in-handler path to standard error.
    if (s.file.path().isEmpty())
        s.file.set_path(log_file_path());
    // Lost while the file cannot be opened; the console copy remains.
    s.file.append_line(line);
}
} // namespace

QString log_file_line(QtMsgType type, const QString &msg)
{
    switch (type) {
    case QtDebugMsg:
        return msg;
    case QtInfoMsg:
        return QStringLiteral("Info: %1").arg(msg);
    case QtWarningMsg:
        return QStringLiteral("Warning: %1").arg(msg);
    case QtCriticalMsg:
        return QStringLiteral("Critical: %1").arg(msg);
    case QtFatalMsg:
        return QStringLiteral("Fatal: %1").arg(msg);
    }
    return msg;
}

void myMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    Q_UNUSED(context)
    if (tl_inHandler) {
        const QByteArray local = msg.toLocal8Bit();
        std::fprintf(stderr, "%s\n", local.constData());
        return;
    }
    LogSink &s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    tl_inHandler = true;

    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    write_console_copy(msg);
    const QString line = log_file_line(type, msg);
    if (type == QtFatalMsg) {
        // Keep the reason for the abort in the log the technician sends us.
        write_file_line(s, line);
        std::abort();
    }
    if (!msg.contains(QLatin1String(kConsoleOnlyWord)))
        write_file_line(s, line);

    tl_inHandler = false;
}
