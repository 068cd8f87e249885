/*
 * Keeps FailedStep's count of consecutive failed exchanges per command and composes the failure
 * text: the stage, then the packet or step, then how the last exchange ended.
 */
#include "upgrade/failedstep.h"

namespace {
const char *outcome_text(FailedStep::Outcome o)
{
    switch (o) {
    case FailedStep::NotSent: return "not sent";
    case FailedStep::NotAnswered: return "not answered";
    case FailedStep::WrongAnswer: return "answered with another command";
    case FailedStep::Refused: return "refused";
    case FailedStep::NoExchange: break;
    }
    return "";
}

QString times(int n)
{
    return n == 1 ? QStringLiteral("once") : QStringLiteral("%1 times").arg(n);
}
} // namespace

void FailedStep::exchanged(unsigned command, Outcome how)
{
    // A different command restarts the count: cmd 5 failing twice and then cmd 6 once leaves tries
    // at 1.
    if (command != cmd)
        tries = 0;
    cmd = command;
    ++tries;
    outcome = how;
}

QString FailedStep::text() const
{
    // With no stage set the text starts with "start"; a packet number takes precedence over the
    // step name, e.g. "DSP stage, packet 17 refused 4 times".
    QString where = QLatin1String(stage ? stage : "start");
    QString what;
    if (packet > 0)
        what = QStringLiteral("packet %1").arg(packet);
    else if (step)
        what = QLatin1String(step);
    // A stop makes the exchange in flight fail; that is not the unit's doing.
    if (!what.isEmpty() && outcome != NoExchange && tries > 0 && !stopped)
        what += QLatin1Char(' ') + QLatin1String(outcome_text(outcome)) + QLatin1Char(' ') + times(tries);
    if (!what.isEmpty())
        where += QStringLiteral(", ") + what;
    if (stopped)
        where += QStringLiteral(", stopped on request");
    return where;
}
