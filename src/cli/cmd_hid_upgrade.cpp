#include "cli/cmd_engine.h"

#include <QDebug>
#include <QFileInfo>
#include <atomic>
#include <mutex>

#include "cardflow/cardflow.h"
#include "hid/upgradehid.h"
#include "package/upgradedirlock.h"
#include "history/upgradehistory.h"
#include "transport/mythread.h"
#include "upgrade/readback.h"
#include "upgrade/unitidentify.h"

const char kCmdHidUpgradeHelp[] =
    "hid-upgrade [--image PATH]\n"
    "  Upgrades the 2.4 GHz USB device by in-application programming with\n"
    "  the package image Upgrade/Upgrade_pack_2.4G/_img_controller_.bin\n"
    "  under the application directory (or PATH), printing \"progress N\"\n"
    "  lines. After a finished run it identifies the device again (within\n"
    "  30 s of its restart) and prints read-back-versions<TAB>MCU; with the\n"
    "  package's own image only a device that reports the package's MCU\n"
    "  version for its hardware version is upgraded (an image from elsewhere\n"
    "  has no version to compare with: the device must come back). Last\n"
    "  comes \"result ok\" or \"result failed\".\n"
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

// The package's MCU version for the device, decided as its card would; empty
// when the image is not the package's own, the device could not be asked
// (a device in its boot loader) or the package names none for it.
QString package_mcu_for(const QString &image, bool identified, const _st_dev_probe_info &unit)
{
    const QString own = QFileInfo(cli_engine::hid_image_path()).canonicalFilePath();
    if (!identified || own.isEmpty() || QFileInfo(image).canonicalFilePath() != own)
        return QString();
    if (!cardflow::load_package_versions(QString::fromLatin1(kHidPortName)))
        return QString();
    _st_DevCardDialog_Cfg cfg = cardflow::card_cfg_for(unit);
    cardflow::read_package_versions(cfg);
    return cfg.StdMcuVer;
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
    // Who the device is and what it runs, for the history and the read-back.
    _st_dev_probe_info unit;
    const bool identified = identify_hid_device(&unit, readback::kHidAnswerMs);
    UpgradeRecord record;
    if (identified)
        record = history_unit_record(unit);
    record.source = QStringLiteral("hid-upgrade");
    record.port = QString::fromLatin1(kHidPortName);
    record.package_mcu = package_mcu_for(image, identified, unit);
    const readback::Expected expected = readback::expect(record.port, record.serial, record.package_mcu, QString());
    HistoryRun history;
    history.begin(record);
    {
        MyThread worker(run_hid_job, &job);
        worker.wait();
    }
    QObject::disconnect(hid, nullptr, &context, nullptr);
    bool succeeded = false;
    {
        std::lock_guard<std::mutex> lock(result_lock);
        succeeded = finished && result;
    }
    QString failedStep = UpgradeHid::failed_step();
    if (!succeeded)
        err_line("upgrade failed at: " + (failedStep.isEmpty() ? QStringLiteral("start") : failedStep));
    if (succeeded) {
        // Every frame was accepted; the device counts as upgraded only once
        // it is back and reports the package's version.
        succeeded = read_back_after_run(expected, &history.record(), &failedStep);
    }
    history.finish(succeeded ? kHistoryOk : kHistoryFailed, failedStep);
    out_line(succeeded ? "result ok" : "result failed");
    return succeeded ? kExitOk : kExitFailed;
}
