#include "cli/clilog.h"

#include "app/messagehandler.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>

namespace {
const char kLogFileName[] = "debuglog.txt";
const char kNoFileMarker[] = "console";
} // namespace

void cli_message_handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    Q_UNUSED(context)
    static QMutex mutex;
    QMutexLocker locker(&mutex);
    const QByteArray console = msg.toUtf8();
    std::fwrite(console.constData(), 1, size_t(console.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    if (type == QtFatalMsg)
        std::abort();
    if (msg.contains(QLatin1String(kNoFileMarker)))
        return;
    static QFile file{QString::fromLatin1(kLogFileName)};
    static QTextStream stream;
    if (!file.isOpen()) {
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
            return;
        stream.setDevice(&file);
        stream.setCodec("UTF-8");
    }
    stream << log_file_line(type, msg) << '\n';
    stream.flush();
}
