#pragma once
#include <QString>
#include <QtGlobal>

// Process-wide Qt message handler (installed with qInstallMessageHandler).
// Every message gets a GBK copy on standard output; every message whose text
// does not contain "console" also becomes one line of "debuglog.txt" in the
// working directory (in the per-user data location when the program runs
// installed, see log_file_path), appended to and rotated by size (SharedLog):
// the program and the command-line runs beside it share the file.
// File lines: debug "%1", info "Info: %1", warning "Warning: %1",
// critical "Critical: %1", fatal "Fatal: %1" (written, then abort()).
void myMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg);

// The line that goes to the log file for a message of the given type.
QString log_file_line(QtMsgType type, const QString &msg);
