#pragma once
// The command-line program of this build (brevantse-upgrade), run in a child
// process with a working directory and environment variables of the test's
// choosing on top of this process's own.
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace testsupport {

struct CliRun {
    int exitCode = -1;   // -1: crashed, or stopped at the hang guard
    QStringList out;     // standard output, one entry per non-empty line
    QByteArray rawOut;   // standard output as it came
    QString err;
};

using CliEnv = QMap<QString, QString>;
// Sees each standard-output line that comes while the program runs; may act
// on the process.
using CliLineHandler = std::function<void(const QString &, QProcess &)>;

constexpr int kCliGuardMs = 240000;   // hang guard only

// Started and left running; the caller waits for it.
std::unique_ptr<QProcess> startCli(const QStringList &args, const QString &workDir, const CliEnv &env);

// Runs to its end (killed at the hang guard).
CliRun runCli(const QStringList &args, const QString &workDir, const CliEnv &env,
              const CliLineHandler &onOutput = {}, int guardMs = kCliGuardMs);

}  // namespace testsupport
