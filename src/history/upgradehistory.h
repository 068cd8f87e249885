#pragma once
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// The upgrade history: one record per upgrade run (from a device card or the
// command line), one JSON object per line in <appdir>/history.jsonl. When the
// file would grow past its limit it becomes history.jsonl.1 (replacing the
// older one) and a new file begins, so the newest records always survive.
//
// Appends are whole lines: a process-wide lock orders the threads of one
// process and a lock on history.lock beside the file orders processes. The
// wait for another process is bounded; a record whose wait ran out is still
// appended (one whole line in one appending write) and the log says so. A
// line left incomplete by a crash is skipped with a warning when the file is
// read, and the next append starts on a line of its own.

// Results of a run.
constexpr char kHistoryOk[] = "ok";
constexpr char kHistoryFailed[] = "failed";
constexpr char kHistoryInterrupted[] = "interrupted";

struct UpgradeRecord
{
    QDateTime start;          // UTC
    QDateTime end;            // UTC
    QString program;          // this program's version
    QString source;           // "card", "upgrade", "update", "hid-upgrade"
    QString port;             // "HID" for the 2.4 GHz device
    QString device_type;
    QString serial;           // as "list" prints it
    int role = 0;             // 0 master, 1 slave, 2 other
    int rtx = 0;              // non-zero: the unit carries an RTX radio
    QString mcu_before;       // the unit's versions before the run
    QString avd_before;
    QString hw;
    QString package_mcu;      // the versions the run wrote
    QString package_avd;
    bool role_switched = false;
    QString result;           // kHistoryOk, kHistoryFailed, kHistoryInterrupted
    qint64 duration_ms = 0;
    QString failed_step;      // empty unless the run failed
    // The unit was identified again after the run and reported the package's
    // versions; mcu_after/avd_after are what it reported (empty when it did
    // not answer). Records written before read-back existed have neither.
    bool verified = false;
    QString mcu_after;
    QString avd_after;

    QJsonObject to_json() const;
    // False when obj is not a record (a required field is missing).
    static bool from_json(const QJsonObject &obj, UpgradeRecord *out);
};

// The version this program was built as.
QString history_program_version();

class UpgradeHistory
{
public:
    // A station's day: the newest file's worth (at least 100,000 records of
    // about 600 bytes) always survives a rotation.
    static constexpr qint64 kRotateBytes = 64 * 1024 * 1024;
    // Another process holds the lock for one append only; a holder that
    // keeps it longer (stopped, hung) is waited for this long.
    static constexpr int kLockWaitMs = 10000;

    // path: the history file; rotate_bytes: the size it never grows past;
    // lock_wait_ms: the longest wait for another process's lock.
    explicit UpgradeHistory(QString path, qint64 rotate_bytes = kRotateBytes, int lock_wait_ms = kLockWaitMs);
    // <appdir>/history.jsonl
    static QString default_path();

    QString path() const { return m_path; }
    QString older_path() const { return m_path + QStringLiteral(".1"); }

    // Appends one line; false (and *error) when it could not be written.
    bool append(const UpgradeRecord &record, QString *error = nullptr) const;

    struct Line
    {
        QByteArray text;      // the line as stored, without its newline
        UpgradeRecord record;
    };
    // Every readable record, the older file first, each file in its order.
    // Each damaged line adds a warning naming the file and line number.
    QList<Line> read(QStringList *warnings) const;

private:
    QString m_path;
    qint64 m_rotate_bytes;
    int m_lock_wait_ms;
};

// One run from its start to its record. begin() on the run's start,
// finish() once when its result is known; the record then goes to the
// history file (a failure to write it is logged). One thread.
class HistoryRun
{
public:
    void begin(const UpgradeRecord &record);
    bool active() const { return m_active; }
    UpgradeRecord &record() { return m_record; }
    // Ends the run: result, failed step (failed runs only), end time and
    // duration; appends the record to the default history. Does nothing
    // when no run is active.
    void finish(const char *result, const QString &failed_step = QString());

private:
    bool m_active = false;
    UpgradeRecord m_record;
    QElapsedTimer m_clock;
};
