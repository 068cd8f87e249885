// download: one run of the update client, the way a device card starts it.
#include "cli/clilog.h"
#include "cli/commands.h"
#include "cli/options.h"

#include "net/mynetwork.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <cstdio>

const char kCmdDownloadHelp[] =
    "download [--kind 0|1|2] [--sn SERIAL]\n"
    "  --kind  product kind: 0 headset system (default), 1 2.4 GHz device, 2 RTX device\n"
    "  --sn    device serial number sent to the server (default empty)\n"
    "Prints the result: 0 package ready, 1 failure, 2 no package offered.\n"
    "Exit code 0 only for result 0: 1 for a failure, 3 when no package is\n"
    "offered, 2 on a usage error.\n";

using namespace cli_engine;

namespace {
struct DownloadArgs
{
    // The headset kind applies when --kind is not given.
    int kind = MyNetwork::KindHeadset;
    QString sn;
};

bool parse(const QStringList &args, DownloadArgs &out)
{
    static const OptionTable kOptions{{"--kind", OptionKind::Value}, {"--sn", OptionKind::Value}};
    Options opts;
    QString error;
    if (!parse_options(args, kOptions, &opts, &error))
        return false;
    if (opts.has("--kind")) {
        bool ok = false;
        out.kind = opts.value("--kind").toInt(&ok);
        // Text that is not a number, or a value outside the first to last kind (0 to 2), makes a
        // usage error.
        if (!ok || out.kind < MyNetwork::KindHeadset || out.kind > MyNetwork::KindRtx)
            return false;
    }
    // An absent --sn leaves the serial empty.
    out.sn = opts.value("--sn");
    return true;
}

// The client's result as the exit code: 0 package ready, 1 failure, 3 no
// package (2 stays the usage error).
int exit_code_for(int result)
{
    switch (result) {
    case MyNetwork::ResultReady:
        return kExitOk;
    case MyNetwork::ResultNoPackage:
        return kExitNoPackage;
    // ResultFailed and any unknown code both exit 1.
    default:
        return kExitFailed;
    }
}
} // namespace

int cmd_download(const QStringList &args)
{
    DownloadArgs parsed;
    if (!parse(args, parsed)) {
        std::fputs("usage: brevantse-upgrade download [--kind 0|1|2] [--sn SERIAL]\n", stderr);
        return kExitUsage;
    }
    MyNetwork client(nullptr);
    client.init(parsed.sn, parsed.kind);
    // -1 means "no report yet". The value is atomic because the direct connection runs the lambda
    // on the client's own thread.
    std::atomic<int> result{-1};
    QObject::connect(&client, &MyNetwork::signal_on_download_result, &client,
                     [&result](int code) { result = code; }, Qt::DirectConnection);
    QEventLoop loop;
    QObject::connect(&client, &QThread::finished, &loop, &QEventLoop::quit);
    client.set_error_flag(false);
    client.start();
    // The loop runs only while the thread is still going: had it already ended, its finished
    // signal would have come before the loop could quit on it.
    if (!client.isFinished())
        loop.exec();
    // The thread must have fully ended before the result is read and the client is destroyed at
    // return.
    client.wait();
    // A run always reports; should it ever end silently, that is a failure.
    const int code = result.load() < 0 ? MyNetwork::ResultFailed : result.load();
    // Only the number goes to the results stream.
    std::fprintf(cli_out(), "%d\n", code);
    std::fflush(cli_out());
    return exit_code_for(code);
}
