#pragma once
#include <QtGlobal>

// Message handler of the command-line program: like the program's own, every
// message not containing "console" becomes a line of "debuglog.txt", but the
// console copy goes to standard error so that standard output carries only
// results.
void cli_message_handler(QtMsgType type, const QMessageLogContext &context, const QString &msg);
