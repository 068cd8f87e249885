#pragma once
// The log file that every process of one data directory writes: the program,
// a station (update --watch) and the commands started beside it.
//
// - Appends only: a process never truncates lines another process wrote.
// - One line, one write of the whole line to a file opened for appending,
//   so lines of processes that write at once never cut into each other.
// - Bounded: past kRotateBytes the file becomes "<name>.1" (the older ones
//   move up to "<name>.<kKeptFiles>", the oldest is dropped) and a new file
//   begins. The rotation runs under the lock file "<name>.lock"; a process
//   whose file was rotated by another one notices (the name now holds a
//   smaller file than its own) and opens the new one. Where a file cannot be
//   renamed while another process has it open (Windows), the file grows on
//   and the rotation is tried again later.
//
// Not thread-safe: the message handlers call it under their own lock.
#include <QFile>
#include <QString>

class SharedLog
{
public:
    // Size at which the file is rotated, and how many old files are kept:
    // at most (kKeptFiles + 1) * kRotateBytes on disk, days of a bench.
    static constexpr qint64 kRotateBytes = 4 * 1024 * 1024;
    static constexpr int kKeptFiles = 3;

    explicit SharedLog(const QString &path = QString()) : m_path(path) {}

    // The file's path; set before the first line.
    void set_path(const QString &path) { m_path = path; }
    const QString &path() const { return m_path; }

    // Appends text and a line break as one write; false while the file
    // cannot be opened (the line is lost, the caller's console copy stays).
    bool append_line(const QString &text);

    // The name of the n-th older file (1 = the newest of them).
    static QString rotated_name(const QString &path, int n);

private:
    bool _open();
    void _rotate_if_due();

    QString m_path;
    QFile m_file;
    // Bytes this process may write before it looks at the size again.
    qint64 m_nextCheck = 0;
};
