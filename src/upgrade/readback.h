#pragma once
// Read-back after an upgrade run: the unit is identified again, as discovery
// does, and the versions it reports are set against the package's. Only a
// unit that reports the package's versions counts as upgraded; the engines'
// own "finished" only says that every packet was accepted.
//
// Blocking; run it on a worker thread (it never needs an event loop). The
// wait is bounded by wait_ms and ends early when stop() returns true. The
// thread must be a QThread (Thread below): identifying a serial unit opens
// its port, whose notifiers Qt refuses on a thread it did not start.
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class MyThread;

struct UpgradeRecord;

namespace readback {

// How long a unit may take to answer again after its run. A serial unit
// restarts its MCU after the burn; the 2.4 GHz device leaves its boot loader
// and re-enumerates (the HID scan itself allows 4 s for that, plus a probe
// round of about 2 s). Ample margin for a slow USB hub.
constexpr int kComeBackWaitMs = 30000;
// Pause between two attempts while the unit is still away.
constexpr int kRetryMs = 500;
// Answer time-out of one identify report to the 2.4 GHz device.
constexpr int kHidAnswerMs = 1000;

// Replaces kComeBackWaitMs when set (tests of units that never come back).
constexpr char kEnvWaitMs[] = "BREVANT_READBACK_WAIT_MS";
// kComeBackWaitMs, or the environment's value.
int come_back_wait_ms();

struct Expected
{
    QString port;     // where the run happened; kHidPortName for the 2.4 GHz device
    QString serial;   // as "list" prints it: finds the unit under a new port name
    QString mcu;      // the versions the run wrote
    QString avd;      // not compared for the 2.4 GHz device
    // The ports listed when the run began (portlist_all()). A serial unit
    // that comes back under another name is looked for only among ports
    // that appeared since: the others may be in the middle of their own runs.
    bool ports_known = false;
    QStringList ports_before;
};

struct Result
{
    bool verified = false;   // the unit reports the package's versions
    bool answered = false;   // the unit came back and answered
    QString port;            // where it answered
    QString mcu;             // the versions it reports
    QString avd;
    QString message;         // why it is not verified, for the user and the history
};

// Identifies the unit again and compares. A unit that answers with other
// versions fails at once ("flashed, but the unit reports V1.0.3.2 after the
// restart"); one that does not answer within wait_ms fails with "did not
// come back within 30 s".
// Without expected versions (an MCU version left empty) only the coming back
// is checked: an answer is never verified and carries no message.
// A negative wait_ms stands for come_back_wait_ms().
Result read_back(const Expected &expected, int wait_ms = -1, const std::function<bool()> &stop = {});

// The expectation of a run that wrote these versions to the unit on port,
// with the ports listed now (call it as the run begins).
Expected expect(const QString &port, const QString &serial, const QString &mcu, const QString &avd);

// Copies the outcome into an upgrade history record (verified, mcu_after,
// avd_after).
void note_in_record(const Result &result, UpgradeRecord *record);

// The text of a unit that answered with versions other than the package's.
QString mismatch_text(const Expected &expected, const QString &mcu, const QString &avd);
// The text of a unit that did not answer within wait_ms.
QString absent_text(int wait_ms);

// A read-back on a QThread of its own: runs read_back(expected) at once,
// stoppable, its result taken under lock (never blocks). Destroying it stops
// the wait and joins the thread.
class Thread
{
public:
    explicit Thread(const Expected &expected);
    ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    // Ends the wait for the unit early (the result then says so).
    void stop() { m_stop = true; }
    // The result once the read-back has ended.
    bool take(Result *result);

private:
    static void run(void *self);

    const Expected m_expected;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    bool m_done = false;      // under m_lock
    Result m_result;          // under m_lock
    std::unique_ptr<MyThread> m_thread;   // last: started once the rest is set
};

// One read-back on a thread of its own, for callers that must not block
// (a device card). done runs on the thread that created the job, queued;
// destroying the job stops the wait, joins the thread and drops a result not
// yet delivered. Create, start and destroy on one thread with an event loop;
// do not destroy the job from within done.
//
// The result crosses threads under a standard lock, and the queued call
// carries nothing: Qt's own event queue is invisible to the thread checker.
class Job : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(const Result &)>;

    Job();
    ~Job() override;

    void start(const Expected &expected, Done done);

private slots:
    void deliver();

private:
    static void run(void *self);

    Expected m_expected;         // set before the thread starts
    std::atomic<bool> m_stop{false};
    Done m_done;                 // creating thread only
    std::mutex m_lock;
    bool m_ready = false;        // under m_lock
    Result m_result;             // under m_lock
    std::unique_ptr<MyThread> m_thread;
};

}  // namespace readback
