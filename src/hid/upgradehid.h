#pragma once
#include <QMutex>
#include <QObject>
#include <atomic>

// In-application programming of the 2.4 GHz device over USB HID. The job
// runs on the caller's thread (a worker of the device card) and reports
// through the process-wide UpgradeHid object: progress in percent, then
// exactly one signal_upg_finished.

constexpr int kHidImageMaxSize = 0x1FC000;   // 2 080 768 bytes
constexpr int kHidImageSkip = 0x8000;        // the first 32 KiB are not programmed

class UpgradeHid : public QObject
{
    Q_OBJECT
public:
    static UpgradeHid *get_instance();
    static void destroy_instance();

    int progress() const { return m_progress.load(); }
    // Where the last job stopped, as a short text ("IAP, erase at 0x00009000
    // not answered 4 times"); set before signal_upg_finished(false) is
    // emitted, empty after a successful job. Any thread.
    static QString failed_step();

signals:
    void signal_upg_progress(int);
    void signal_upg_finished(bool);

private:
    explicit UpgradeHid(QObject *parent = nullptr);
    friend void _upgrade_hid_set_progress(int value);

    std::atomic<int> m_progress{0};
    static UpgradeHid *s_instance;
    static QMutex s_mutex;
};

// Switches the device from its application mode into its boot loader and
// programs the image (file path). 0 when the job ran (its result comes with
// signal_upg_finished), -1 when it could not start.
int upgrade_hid_dev(char *path);

// The same job for a device already in its boot loader: no switch and no
// progress signals; the result still comes with signal_upg_finished.
int upgrade_hid_dev_boot(char *path);

// Loads an image into the job's buffer (the rest filled with 0xFF); returns
// the file size, 0 on failure.
int read_img_file(char *path);
