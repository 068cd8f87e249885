#include "upgrade/readback.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QObject>
#include <QDebug>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <thread>

#include "discovery/devprobeinfo.h"
#include "history/upgradehistory.h"
#include "transport/mythread.h"
#include "transport/portlist.h"
#include "upgrade/unitidentify.h"

namespace readback {

namespace {
// How often a pause looks at the stop request.
constexpr int kStopSliceMs = 50;

QString text_of(const char *field, int size)
{
    int n = 0;
    while (n < size && field[n] != '\0')
        ++n;
    return QString::fromLatin1(field, n);
}

// Sleeps ms unless stop() asks to end earlier; false when it did.
bool pause(int ms, const std::function<bool()> &stop)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (stop && stop())
            return false;
        const qint64 left = std::max<qint64>(0, deadline.remainingTime());
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<qint64>(kStopSliceMs, left)));
    }
    return !(stop && stop());
}

// Identifies the unit on port; true when it answered and, where the serial
// number is known, is the unit the run was for.
bool ask_serial(const QString &port, const Expected &expected, Result *result)
{
    _st_dev_probe_info info;
    QString error;
    if (!identify_unit(port, &info, &error))
        return false;
    const QString serial = dev_serial_text(info.SN, DEV_SN_SIZE);
    if (!expected.serial.isEmpty() && serial != expected.serial) {
        qDebug().noquote() << "read-back:" << port << "answers as" << serial << "not" << expected.serial;
        return false;
    }
    result->answered = true;
    result->port = port;
    result->mcu = text_of(info.McuVer, DEV_TEXT_SIZE);
    result->avd = text_of(info.AvdVer, DEV_TEXT_SIZE);
    return true;
}

// Asks the 2.4 GHz device, in its application mode, who it is. A device
// still in its boot loader or away has not come back yet.
bool ask_hid(Result *result)
{
    _st_dev_probe_info info;
    if (!identify_hid_device(&info, kHidAnswerMs))
        return false;
    // One 2.4 GHz device at a time, as discovery has it: its serial number
    // is logged, not matched.
    qDebug().noquote() << "read-back: the 2.4 GHz device answers as" << dev_serial_text(info.SN, DEV_SN_SIZE);
    result->answered = true;
    result->port = QString::fromLatin1(kHidPortName);
    result->mcu = text_of(info.McuVer, DEV_TEXT_SIZE);
    return true;
}

// The serial unit on its own port or, after a restart under another name,
// on a port that was not there when the run began (ports that were there
// may belong to other units in the middle of their own runs).
bool ask_serial_anywhere(const Expected &expected, Result *result)
{
    if (ask_serial(expected.port, expected, result))
        return true;
    if (!expected.ports_known)
        return false;
    const QSet<QString> before(expected.ports_before.begin(), expected.ports_before.end());
    for (const QString &port : portlist_all()) {
        if (port != expected.port && !before.contains(port) && ask_serial(port, expected, result))
            return true;
    }
    return false;
}
}  // namespace

int come_back_wait_ms()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue(kEnvWaitMs, &ok);
    return ok && ms >= 0 ? ms : kComeBackWaitMs;
}

Expected expect(const QString &port, const QString &serial, const QString &mcu, const QString &avd)
{
    Expected e;
    e.port = port;
    e.serial = serial;
    e.mcu = mcu;
    e.avd = avd;
    if (port != QLatin1String(kHidPortName)) {
        e.ports_known = true;
        e.ports_before = portlist_all();
    }
    return e;
}

void note_in_record(const Result &result, UpgradeRecord *record)
{
    record->verified = result.verified;
    record->mcu_after = result.mcu;
    record->avd_after = result.avd;
}

QString mismatch_text(const Expected &expected, const QString &mcu, const QString &avd)
{
    const bool hid = expected.port == QLatin1String(kHidPortName);
    QStringList differing;
    if (mcu != expected.mcu)
        differing << mcu;
    if (!hid && avd != expected.avd)
        differing << avd;
    if (differing.isEmpty())
        differing << mcu;
    return QStringLiteral("flashed, but the unit reports %1 after the restart").arg(differing.join('/'));
}

QString absent_text(int wait_ms)
{
    return QStringLiteral("did not come back within %1 s").arg((wait_ms + 999) / 1000);
}

Result read_back(const Expected &expected, int wait_ms, const std::function<bool()> &stop)
{
    const bool hid = expected.port == QLatin1String(kHidPortName);
    if (wait_ms < 0)
        wait_ms = come_back_wait_ms();
    QDeadlineTimer deadline(std::max(0, wait_ms));
    Result result;
    for (;;) {
        const bool answered = hid ? ask_hid(&result) : ask_serial_anywhere(expected, &result);
        if (answered)
            break;
        if (deadline.hasExpired() || !pause(int(std::min<qint64>(kRetryMs, std::max<qint64>(0, deadline.remainingTime()))), stop))
            break;
    }
    if (!result.answered) {
        result.message = (stop && stop()) ? QStringLiteral("stopped before the unit answered again") : absent_text(wait_ms);
        qWarning().noquote() << "read-back:" << expected.port << result.message;
        return result;
    }
    if (expected.mcu.isEmpty()) {
        // A run without package versions (an image from elsewhere): the unit
        // came back, and what it reports cannot be set against anything.
        qInfo().noquote() << "read-back:" << result.port << "reports" << result.mcu << result.avd
                          << "(no package version to compare with)";
        return result;
    }
    result.verified = result.mcu == expected.mcu && (hid || result.avd == expected.avd);
    if (!result.verified)
        result.message = mismatch_text(expected, result.mcu, result.avd);
    qInfo().noquote() << "read-back:" << result.port << "reports" << result.mcu << result.avd
                      << (result.verified ? "as the package" : result.message);
    return result;
}

Thread::Thread(const Expected &expected) : m_expected(expected)
{
    m_thread = std::make_unique<MyThread>(&Thread::run, this);
}

Thread::~Thread()
{
    m_stop = true;
    m_thread.reset();
}

void Thread::run(void *self)
{
    auto *t = static_cast<Thread *>(self);
    const Result result = read_back(t->m_expected, -1, [t] { return t->m_stop.load(); });
    std::lock_guard<std::mutex> guard(t->m_lock);
    t->m_result = result;
    t->m_done = true;
}

bool Thread::take(Result *result)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_done)
        return false;
    *result = m_result;
    return true;
}

Job::Job() = default;

Job::~Job()
{
    m_stop = true;
    m_thread.reset();
}

void Job::start(const Expected &expected, Done done)
{
    m_done = std::move(done);
    m_expected = expected;
    m_thread = std::make_unique<MyThread>(&Job::run, this);
}

void Job::run(void *self)
{
    auto *job = static_cast<Job *>(self);
    const Result result = read_back(job->m_expected, -1, [job] { return job->m_stop.load(); });
    {
        std::lock_guard<std::mutex> guard(job->m_lock);
        job->m_result = result;
        job->m_ready = true;
    }
    QMetaObject::invokeMethod(job, "deliver", Qt::QueuedConnection);
}

void Job::deliver()
{
    Result result;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_ready)
            return;
        m_ready = false;
        result = m_result;
    }
    if (m_done)
        m_done(result);
}

}  // namespace readback
