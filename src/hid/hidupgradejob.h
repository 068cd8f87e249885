#pragma once
#include <QString>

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
