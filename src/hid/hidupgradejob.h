#pragma once
#include <QString>

class HistoryRun;
class QObject;
struct UpgradeRecord;

// Runs the 2.4 GHz device's upgrade (upgrade_hid_dev) on a worker thread of
// its own. The job keeps its own copy of the image path and outlives the
// card that started it: a card closed in the middle of an upgrade leaves the
// job to end by itself (IAP's waits are bounded); its thread is freed by the
// next start or by hid_upgrade_job_release(). Results come through the
// process-wide UpgradeHid object. GUI thread only.

// False when a job is still running (nothing started).
bool hid_upgrade_job_start(const QString &imagePath);
bool hid_upgrade_job_running();
// Waits for a running job to end and frees its thread (process end).
void hid_upgrade_job_release();

// Starts the job for a device card. Its progress and result go to that card
// only (slot_set_upgrade_progressBar_value(int), slot_upg_finished(bool)),
// while the card lives and has not let go. The run's history record is
// finished with the job's own result, except for a success that reaches its
// card: that card takes the record (hid_upgrade_job_take_record) and writes
// it once it has read the device back. False as above (nothing started,
// nothing recorded).
bool hid_upgrade_job_start_for(QObject *card, const QString &imagePath, const UpgradeRecord &record);
// Inside the card's slot_upg_finished(true): hands the run's record, not yet
// written, to that card (*run then holds it, begun). False when there is
// none for this card; the job has then written it already.
bool hid_upgrade_job_take_record(QObject *card, HistoryRun *run);
// The card closes: nothing of the job reaches it any more. A job still
// running records its own result when it ends.
void hid_upgrade_job_detach(QObject *card);
