#pragma once
#include <QString>
#include <QtGlobal>

// Message handler of the command-line program: like the program's own, every
// message not containing "console" becomes a line of "debuglog.txt". The
// console copy goes to standard error, so that standard output carries only
// results, and only for warnings and errors unless verbose (--verbose): the
// engines' trace is thousands of lines per run.
void cli_message_handler(QtMsgType type, const QMessageLogContext &context, const QString &msg);

// Copy every message, the trace too, to standard error.
void cli_set_verbose(bool verbose);

// Where the log file goes ("debuglog.txt" in the working directory unless
// set); set it before the handler is installed.
void cli_set_log_file(const QString &path);

#include <cstdio>

// Keeps standard output for results: the original standard output is kept
// aside as the results stream and descriptor 1 is pointed away from it, so
// that text printed by library code (the FIFO pool's notices, for one) never
// mixes into the results. That text is internal: it goes to standard error
// with --verbose (cli_set_verbose), nowhere otherwise. Call once, first
// thing in main.
void cli_reserve_stdout();

// The results stream (the original standard output).
FILE *cli_out();

// While quiet, log lines reach only "debuglog.txt" and text that library
// code prints goes nowhere, even with --verbose: a live display owns the
// terminal. Off again restores both.
void cli_quiet_console(bool quiet);
