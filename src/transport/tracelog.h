#pragma once
#include <QDebug>
#include <QLoggingCategory>
#include <QString>

// Lines written once per frame or chunk on the wire (the port's byte dumps,
// the hub's "On Msg"): off at the default level, so a day of upgrades does
// not fill the log; on with QT_LOGGING_RULES="brevant.wire.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcWire)

// Trace line: a header naming where the message comes from, then the message
// on its own line. The header is written with the debug stream's item spacing:
//   [ <module path> : <line> : <function> "yyyy/MM/dd hh:mm:ss:zzz" ]
// module_path is the module's source path without extension, for example
// "../K3720_Headset_Upgrade/User/Module/communication".

// The header alone, as a debug stream the caller appends the message to.
QDebug trace_stream(const char *module_path, int line, const char *function);

// Header and a ready-made message.
void trace_line(const char *module_path, int line, const char *function, const QString &message);

#define BREVANT_TRACE(module_path, message) trace_line((module_path), __LINE__, __func__, (message))
#define BREVANT_TRACE_STREAM(module_path) trace_stream((module_path), __LINE__, __func__)
