/*
 * Runs this build's brevantse-upgrade in a child process. prepare lays the test's variables over
 * the system environment and sets the working directory; startCli then only starts the program,
 * while runCli reads its standard output in 200 ms waits, cutting it into lines and handing each
 * complete line to the handler while the program still runs. At the hang guard the program is
 * killed and the result keeps exitCode -1.
 */
#include "clirun.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>

namespace testsupport {

namespace {
void prepare(QProcess &p, const QString &workDir, const CliEnv &env)
{
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    // A test variable replaces a system variable of the same name.
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        all.insert(it.key(), it.value());
    p.setProcessEnvironment(all);
    p.setWorkingDirectory(workDir);
}

const QString program()
{
    // BREVANT_BUILD_DIR is a string literal joined to the program name at compile time.
    return QStringLiteral(BREVANT_BUILD_DIR "/brevantse-upgrade");
}
}  // namespace

std::unique_ptr<QProcess> startCli(const QStringList &args, const QString &workDir, const CliEnv &env)
{
    auto p = std::make_unique<QProcess>();
    prepare(*p, workDir, env);
    p->start(program(), args);
    return p;
}

CliRun runCli(const QStringList &args, const QString &workDir, const CliEnv &env, const CliLineHandler &onOutput,
              int guardMs)
{
    QProcess p;
    prepare(p, workDir, env);
    p.start(program(), args);
    CliRun r;
    QByteArray pending;
    // onOutput sees the lines that come while the program runs, when it can
    // still act on it.
    const auto takeLines = [&](bool all) {
        int nl;
        // While running only newline-terminated lines are taken and a partial line waits in
        // pending; the final pass also takes trailing text without a newline. Empty lines are
        // dropped.
        while ((nl = pending.indexOf('\n')) >= 0 || (all && !pending.isEmpty())) {
            const QByteArray raw = nl >= 0 ? pending.left(nl) : pending;
            pending.remove(0, nl >= 0 ? nl + 1 : pending.size());
            if (raw.isEmpty())
                continue;
            const QString line = QString::fromLocal8Bit(raw);
            r.out << line;
            // The handler is not called in the final pass, since the process has already ended.
            if (onOutput && !all)
                onOutput(line, p);
        }
    };
    const QDeadlineTimer guard(guardMs);
    p.waitForStarted(guardMs);
    while (p.state() != QProcess::NotRunning && !guard.hasExpired()) {
        // The short wait keeps the guard checked even when the program prints nothing.
        p.waitForReadyRead(200);
        const QByteArray got = p.readAllStandardOutput();
        r.rawOut += got;
        pending += got;
        takeLines(false);
    }
    // At the guard the result carries what was read so far, exitCode -1 and no standard error.
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    p.waitForFinished();
    const QByteArray rest = p.readAllStandardOutput();
    r.rawOut += rest;
    pending += rest;
    takeLines(true);
    // A crash gives -1 even if an exit code is available.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

}  // namespace testsupport
