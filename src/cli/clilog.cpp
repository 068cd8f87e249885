#include "cli/clilog.h"

#include "app/messagehandler.h"

#include <QFile>

#include "app/appdir.h"
#include <QTextStream>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {
FILE *g_results = stdout;
bool g_reserved = false;
std::atomic<bool> g_quiet{false};
std::atomic<bool> g_verbose{false};
QString g_logFile = QStringLiteral("debuglog.txt");
const char kNoFileMarker[] = "console";
} // namespace

void cli_message_handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    Q_UNUSED(context)
    // std::mutex rather than QMutex: ThreadSanitizer cannot see the platform's
    // futex-based QMutex, and several threads log at once.
    static std::mutex mutex;
    std::lock_guard<std::mutex> locker(mutex);
    const bool trace = type == QtDebugMsg || type == QtInfoMsg;
    if (type == QtFatalMsg || (!g_quiet.load() && (g_verbose.load() || !trace))) {
        const QByteArray console = msg.toUtf8();
        std::fwrite(console.constData(), 1, size_t(console.size()), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    if (type == QtFatalMsg)
        std::abort();
    if (msg.contains(QLatin1String(kNoFileMarker)))
        return;
    static QFile file{g_logFile};
    static QTextStream stream;
    if (!file.isOpen()) {
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
            return;
        file.setPermissions(kPrivateFilePermissions); // serial numbers, the signing key
        stream.setDevice(&file);
        stream.setCodec("UTF-8");
    }
    stream << log_file_line(type, msg) << '\n';
    stream.flush();
}

namespace {
// Text that library code prints on descriptor 1 (the FIFO pool's notices,
// "fifo already exists!") is internal: it reaches the terminal (standard
// error) only with --verbose, and never while a live display owns it.
void route_library_text()
{
    if (!g_reserved)
        return;
    std::fflush(stdout);
    if (g_verbose.load() && !g_quiet.load()) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        return;
    }
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0)
        return;
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
}
} // namespace

void cli_set_verbose(bool verbose)
{
    g_verbose = verbose;
    route_library_text();
}

void cli_set_log_file(const QString &path)
{
    g_logFile = path;
}

void cli_reserve_stdout()
{
    std::fflush(stdout);
    const int results_fd = dup(STDOUT_FILENO);
    if (results_fd < 0)
        return; // keep plain stdout: results still arrive, only unguarded
    FILE *results = fdopen(results_fd, "w");
    if (results == nullptr) {
        close(results_fd);
        return;
    }
    g_results = results;
    g_reserved = true;
    route_library_text();
}

void cli_quiet_console(bool quiet)
{
    g_quiet = quiet;
    route_library_text();
}

FILE *cli_out()
{
    return g_results;
}
