#include "cli/cmd_engine.h"

#include <QDebug>
#include <QFileInfo>
#include <atomic>
#include <mutex>

#include "hid/upgradehid.h"
#include "package/upgradedirlock.h"
#include "history/upgradehistory.h"
#include "transport/mythread.h"

const char kCmdHidUpgradeHelp[] =
    "hid-upgrade [--image PATH]\n"
    "  Upgrades the 2.4 GHz USB device by in-application programming with\n"
    "  the package image Upgrade/Upgrade_pack_2.4G/_img_controller_.bin\n"
    "  under the application directory (or PATH), printing \"progress N\"\n"
    "  lines and last \"result ok\" or \"result failed\".\n"
    "  Exit 0 on success, 1 on failure, 2 on a usage error.\n";

namespace {
struct HidJob {
    QByteArray path;
    std::atomic<int> rc{0};
};

void run_hid_job(void *arg)
{
    auto *job = static_cast<HidJob *>(arg);
    // No other run empties the download directory while the job runs.
    UpgradeDirLock dirLock(UpgradeDirLock::Shared, UpgradeDirLock::kSharedWaitMs);
    if (dirLock.busy())
        qDebug() << "HID upgrade: the download directory is being emptied by another run";
    job->rc = upgrade_hid_dev(job->path.data());
}
}  // namespace

using namespace cli_engine;

int cmd_hid_upgrade(const QStringList &args)
{
    static const OptionTable kOptions{{"--image", OptionKind::Value}};
    Options opts;
    QString error;
    if (!parse_options(args, kOptions, &opts, &error)) {
        err_line(error);
        return kExitUsage;
    }
    const QString image = opts.value("--image", hid_image_path());
    const QFileInfo fi(image);
    if (!fi.isFile() || fi.size() == 0) {
        err_line("no 2.4 GHz image at " + image);
        out_line("result failed");
        return kExitFailed;
    }

    UpgradeHid *hid = UpgradeHid::get_instance();
    HidJob job;
    job.path = image.toLocal8Bit();
    // Printed straight from the job's threads; the result is handed over
    // under a lock once the job's thread has ended.
    std::mutex result_lock;
    bool result = false;
    bool finished = false;
    QObject context;
    QObject::connect(hid, &UpgradeHid::signal_upg_progress, &context,
                     [](int value) { out_line(QString("progress %1").arg(value)); }, Qt::DirectConnection);
    QObject::connect(hid, &UpgradeHid::signal_upg_finished, &context, [&](bool ok) {
        std::lock_guard<std::mutex> lock(result_lock);
        result = ok;
        finished = true;
    }, Qt::DirectConnection);
    UpgradeRecord record;
    record.source = QStringLiteral("hid-upgrade");
    record.port = QStringLiteral("HID");
    HistoryRun history;
    history.begin(record);
    {
        MyThread worker(run_hid_job, &job);
        worker.wait();
    }
    QObject::disconnect(hid, nullptr, &context, nullptr);
    std::lock_guard<std::mutex> lock(result_lock);
    history.finish(finished && result ? kHistoryOk : kHistoryFailed, UpgradeHid::failed_step());
    out_line(finished && result ? "result ok" : "result failed");
    return finished && result ? kExitOk : kExitFailed;
}
