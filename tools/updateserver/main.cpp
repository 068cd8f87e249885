// brevantse-updateserver: local update server for tests and demos.
#include "updateserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>

namespace {
// Printed in full for --help and after a bad option. The modes it lists are those parse_options
// accepts.
const char kUsage[] =
    "usage: brevantse-updateserver [--port N] [--package DIR|ZIP] [--mode MODE]\n"
    "       [--key KEY] [--verify-key KEY] [--offer-code CODE] [--version-value N]\n"
    "       [--expect-sn SN] [--delay-ms MS] [--file-url URL] [--tls-cert PEM --tls-key PEM]\n"
    "       [--tls-api] [--pad-reply BYTES] [--no-length]\n"
    "Serves /api/v1/sign/getSignKey, /api/v1/upgrade/checkUpgrade,\n"
    "/api/v1/upgrade/getDownloadUrl and /files/<archive> on 127.0.0.1 only.\n"
    "MODE: normal, no-package, garbage, fail, hang, no-file-url, download-fail.\n"
    "--port 0 (default) picks a free port. Prints \"PORT <n>\" (and \"TLSPORT <n>\")\n"
    "on standard output, then one line per request.\n"
    "--tls-api: the TLS port answers the API calls too. --pad-reply: API replies\n"
    "carry a \"pad\" member of BYTES bytes. --no-length: the archive is sent\n"
    "without Content-Length.\n";

// A package directory is served as a ZIP of its content.
bool zip_directory(const QString &dir, const QString &archive)
{
    // Runs the external zip tool from inside the directory with ".", so entries are stored
    // relative to it. Success needs a normal exit with code 0 within two minutes.
    QProcess zip;
    zip.setWorkingDirectory(dir);
    zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), archive, QStringLiteral(".")});
    return zip.waitForFinished(120000) && zip.exitStatus() == QProcess::NormalExit && zip.exitCode() == 0;
}
} // namespace

#ifdef Q_OS_UNIX
namespace {
// Signal self-pipe: the handler writes one byte to end 1, and a notifier on end 0 wakes the event
// loop. The handler itself does nothing beyond that write.
int g_signalPipe[2] = {-1, -1};

void on_signal(int)
{
    const char byte = 1;
    (void)!::write(g_signalPipe[1], &byte, 1);
}
} // namespace
#endif

// SIGTERM or Ctrl-C (the demo's end) returns from the event loop, so the
// zipped package's temporary directory goes with the server.
static void quit_on_signals()
{
#ifdef Q_OS_UNIX
    // If the pair cannot be made, SIGTERM and SIGINT keep their default action and the event loop
    // never returns.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(), &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = on_signal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
#endif
}

// Options are parsed and a directory package is zipped into a temporary directory that lives until
// main returns. Then signals are hooked and the server starts, and only after that are the ports
// printed and the loop run.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("--help"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    ServerOptions options;
    QString error;
    // Exit code 2 marks a usage error and 1 a runtime failure.
    if (!parse_options(args, options, &error)) {
        std::fprintf(stderr, "%s\n%s", qPrintable(error), kUsage);
        return 2;
    }
    QTemporaryDir work;
    if (!options.archivePath.isEmpty() && QFileInfo(options.archivePath).isDir()) {
        const QString archive = work.path() + QStringLiteral("/Upgrade_pack.zip");
        if (!work.isValid() || !zip_directory(QDir(options.archivePath).absolutePath(), archive)) {
            std::fprintf(stderr, "cannot zip %s\n", qPrintable(options.archivePath));
            return 1;
        }
        // From here on the server sees only the ZIP, whose name Upgrade_pack.zip becomes part of
        // the download address.
        options.archivePath = archive;
    }
    // Before the port is announced: whoever read it may end the server.
    quit_on_signals();
    UpdateServer server(options);
    if (!server.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("PORT %u\n", unsigned(server.serverPort()));
    if (server.tls_port())
        std::printf("TLSPORT %u\n", unsigned(server.tls_port()));
    // Flushed so that a parent reading through a pipe gets the ports before any request arrives.
    std::fflush(stdout);
    return app.exec();
}
