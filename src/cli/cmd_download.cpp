// download: one run of the update client, the way a device card starts it.
#include "cli/clilog.h"
#include "cli/commands.h"

#include "net/mynetwork.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <cstdio>

namespace {
struct DownloadArgs
{
    int kind = MyNetwork::KindHeadset;
    QString sn;
};

bool parse(const QStringList &args, DownloadArgs &out)
{
    for (int i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size())
            return false;
        const QString &value = args[i + 1];
        if (args[i] == QLatin1String("--kind")) {
            bool ok = false;
            out.kind = value.toInt(&ok);
            if (!ok || out.kind < MyNetwork::KindHeadset || out.kind > MyNetwork::KindRtx)
                return false;
        } else if (args[i] == QLatin1String("--sn")) {
            out.sn = value;
        } else {
            return false;
        }
    }
    return true;
}

// Exit codes: 0 package ready, 1 failure, 3 no package (2 is a usage error).
constexpr int kExitNoPackage = 3;

int exit_code_for(int result)
{
    switch (result) {
    case MyNetwork::ResultReady:
        return 0;
    case MyNetwork::ResultNoPackage:
        return kExitNoPackage;
    default:
        return 1;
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
    std::atomic<int> result{-1};
    QObject::connect(&client, &MyNetwork::signal_on_download_result, &client,
                     [&result](int code) { result = code; }, Qt::DirectConnection);
    QEventLoop loop;
    QObject::connect(&client, &QThread::finished, &loop, &QEventLoop::quit);
    client.set_error_flag(false);
    client.start();
    if (!client.isFinished())
        loop.exec();
    client.wait();
    // A run always reports; should it ever end silently, that is a failure.
    const int code = result.load() < 0 ? MyNetwork::ResultFailed : result.load();
    std::fprintf(cli_out(), "%d\n", code);
    std::fflush(cli_out());
    return exit_code_for(code);
}
