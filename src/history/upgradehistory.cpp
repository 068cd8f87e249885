#include "history/upgradehistory.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QDeadlineTimer>
#include <QLockFile>
#include <QThread>

#include <mutex>

#include "app/appdir.h"
#include "app/filesync.h"

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#ifndef BREVANT_PROGRAM_VERSION
#define BREVANT_PROGRAM_VERSION "unknown"
#endif

namespace {
constexpr char kFileName[] = "history.jsonl";
constexpr char kLockName[] = "history.lock";
#if defined(Q_OS_UNIX)
// Between two tries while another process holds the lock: flock itself waits
// without a time limit.
constexpr int kLockRetryMs = 20;
#endif

// Orders the appends of this process's threads.
std::mutex g_append_lock;

const char *const kRequired[] = {"start", "end", "port", "result"};



QString iso(const QDateTime &t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

// The lock across processes, held while it lives. A holder writes one line
// and lets go; one that does not (a stopped process) is waited for at most
// waitMs, so an append never hangs the thread that makes it.
class ProcessLock
{
public:
    ProcessLock(const QString &path, int waitMs)
#if !defined(Q_OS_UNIX)
        : m_lock(path)
#endif
    {
#if defined(Q_OS_UNIX)
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd < 0)
            return;
        m_opened = true;
        const QDeadlineTimer deadline(waitMs);
        for (;;) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
                m_locked = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                m_opened = false;
                return;
            }
            if (deadline.hasExpired())
                return;
            QThread::msleep(kLockRetryMs);
        }
#else
        m_locked = m_lock.tryLock(waitMs);
        m_opened = m_locked || m_lock.error() == QLockFile::LockFailedError;
#endif
    }
    ~ProcessLock()
    {
#if defined(Q_OS_UNIX)
        if (m_fd >= 0)
            ::close(m_fd);   // releases the lock
#endif
    }
    bool locked() const { return m_locked; }
    // False when the lock file could not be used at all (as opposed to a
    // holder that kept it for the whole wait).
    bool opened() const { return m_opened; }

private:
    bool m_locked = false;
    bool m_opened = false;
#if defined(Q_OS_UNIX)
    int m_fd = -1;
#else
    QLockFile m_lock;
#endif
};

bool ends_inside_a_line(QFile &file)
{
    const qint64 size = file.size();
    if (size == 0)
        return false;
    char last = '\n';
    return !file.seek(size - 1) || file.read(&last, 1) != 1 || last != '\n';
}
} // namespace

QJsonObject UpgradeRecord::to_json() const
{
    QJsonObject o;
    o.insert("start", iso(start));
    o.insert("end", iso(end));
    o.insert("program", program);
    o.insert("source", source);
    o.insert("port", port);
    o.insert("type", device_type);
    o.insert("sn", serial);
    o.insert("role", role);
    o.insert("rtx", rtx);
    o.insert("mcu_before", mcu_before);
    o.insert("avd_before", avd_before);
    o.insert("hw", hw);
    o.insert("package_mcu", package_mcu);
    o.insert("package_avd", package_avd);
    o.insert("role_switched", role_switched);
    o.insert("result", result);
    o.insert("duration_s", double(duration_ms) / 1000.0);
    o.insert("failed_step", failed_step);
    o.insert("verified", verified);
    o.insert("mcu_after", mcu_after);
    o.insert("avd_after", avd_after);
    return o;
}

bool UpgradeRecord::from_json(const QJsonObject &o, UpgradeRecord *out)
{
    for (const char *key : kRequired) {
        if (!o.value(QLatin1String(key)).isString())
            return false;
    }
    UpgradeRecord r;
    r.start = QDateTime::fromString(o.value("start").toString(), Qt::ISODateWithMs).toUTC();
    r.end = QDateTime::fromString(o.value("end").toString(), Qt::ISODateWithMs).toUTC();
    if (!r.start.isValid())
        return false;
    r.program = o.value("program").toString();
    r.source = o.value("source").toString();
    r.port = o.value("port").toString();
    r.device_type = o.value("type").toString();
    r.serial = o.value("sn").toString();
    r.role = o.value("role").toInt();
    r.rtx = o.value("rtx").toInt();
    r.mcu_before = o.value("mcu_before").toString();
    r.avd_before = o.value("avd_before").toString();
    r.hw = o.value("hw").toString();
    r.package_mcu = o.value("package_mcu").toString();
    r.package_avd = o.value("package_avd").toString();
    r.role_switched = o.value("role_switched").toBool();
    r.result = o.value("result").toString();
    r.duration_ms = qRound64(o.value("duration_s").toDouble() * 1000.0);
    r.failed_step = o.value("failed_step").toString();
    // Optional: absent from records of runs without read-back.
    r.verified = o.value("verified").toBool();
    r.mcu_after = o.value("mcu_after").toString();
    r.avd_after = o.value("avd_after").toString();
    *out = r;
    return true;
}

QString history_program_version()
{
    return QStringLiteral(BREVANT_PROGRAM_VERSION);
}

UpgradeHistory::UpgradeHistory(QString path, qint64 rotate_bytes, int lock_wait_ms)
    : m_path(std::move(path)), m_rotate_bytes(rotate_bytes), m_lock_wait_ms(lock_wait_ms)
{
}

QString UpgradeHistory::default_path()
{
    return app_dir_path() + QLatin1Char('/') + QLatin1String(kFileName);
}

bool UpgradeHistory::append(const UpgradeRecord &record, QString *error) const
{
    QByteArray line = QJsonDocument(record.to_json()).toJson(QJsonDocument::Compact);
    line += '\n';
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QString dir = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(dir))
        return fail(QStringLiteral("cannot create ") + dir);

    std::lock_guard<std::mutex> threads(g_append_lock);
    const QString lockPath = dir + QLatin1Char('/') + QLatin1String(kLockName);
    ProcessLock processes(lockPath, m_lock_wait_ms);
    if (!processes.opened())
        return fail(QStringLiteral("cannot lock ") + lockPath);
    if (!processes.locked()) {
        // The record is kept all the same: one whole line in one appending
        // write cannot interleave with another process's line. Only the
        // rotation, which renames the file, waits for a holder of the lock.
        qWarning().noquote() << "upgrade history:" << lockPath << "held by another process for"
                             << m_lock_wait_ms << "ms; the record is appended without it";
    }

    const qint64 size = QFileInfo(m_path).size();
    if (processes.locked() && size > 0 && size + line.size() + 1 > m_rotate_bytes) {
        QFile::remove(older_path());
        if (!QFile::rename(m_path, older_path()))
            return fail(QStringLiteral("cannot rotate ") + m_path);
        dir_sync_to_disk(dir);
    }
    QFile file(m_path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered))
        return fail(QStringLiteral("cannot open ") + m_path + QStringLiteral(": ") + file.errorString());
    file.setPermissions(kPrivateFilePermissions); // serial numbers: the user's alone
    // A line cut short by a crash stays damaged alone.
    if (ends_inside_a_line(file))
        line.prepend('\n');
    if (file.write(line) != line.size())
        return fail(QStringLiteral("cannot write ") + m_path + QStringLiteral(": ") + file.errorString());
    // A record counts once it is on the disk: a power cut after the run
    // must not take it.
    if (!file_sync_to_disk(file))
        return fail(QStringLiteral("cannot sync ") + m_path);
    return true;
}

QList<UpgradeHistory::Line> UpgradeHistory::read(QStringList *warnings) const
{
    QList<Line> lines;
    // Not beside a rotation: read between two of them, the older file and
    // the newest are one history, without a gap.
    const QString dir = QFileInfo(m_path).absolutePath();
    std::lock_guard<std::mutex> threads(g_append_lock);
    ProcessLock processes(dir + QLatin1Char('/') + QLatin1String(kLockName), m_lock_wait_ms);
    for (const QString &path : {older_path(), m_path}) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray all = file.readAll();
        int number = 0;
        for (const QByteArray &raw : all.split('\n')) {
            ++number;
            const QByteArray text = raw.trimmed();
            if (text.isEmpty())
                continue;
            QJsonParseError err{};
            const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
            Line l;
            l.text = text;
            if (err.error != QJsonParseError::NoError || !doc.isObject()
                || !UpgradeRecord::from_json(doc.object(), &l.record)) {
                if (warnings)
                    *warnings << QStringLiteral("%1 line %2 is damaged; skipped").arg(path).arg(number);
                continue;
            }
            lines << l;
        }
    }
    return lines;
}

void HistoryRun::begin(const UpgradeRecord &record)
{
    m_record = record;
    m_record.start = QDateTime::currentDateTimeUtc();
    if (m_record.program.isEmpty())
        m_record.program = history_program_version();
    m_clock.start();
    m_active = true;
}

void HistoryRun::finish(const char *result, const QString &failed_step)
{
    if (!m_active)
        return;
    m_active = false;
    m_record.end = QDateTime::currentDateTimeUtc();
    m_record.duration_ms = m_clock.elapsed();
    m_record.result = QLatin1String(result);
    m_record.failed_step = m_record.result == QLatin1String(kHistoryOk) ? QString() : failed_step;
    QString error;
    if (!UpgradeHistory(UpgradeHistory::default_path()).append(m_record, &error))
        qWarning() << "upgrade history:" << error;
}
