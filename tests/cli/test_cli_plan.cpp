// The plain parts of the command line, in this process: option parsing and
// the update command's plan (check results, exit-code rule).
#include <QtTest>

#include "cli/exitcodes.h"
#include "cli/options.h"
#include "cli/update_plan.h"
#include "net/mynetwork.h"

using namespace cli_engine;

// Checks three parts of the command line inside this process: parse_options against a table
// holding one option of each kind, state_after_check mapping a client result and the Ctrl-C flag
// to a unit state, and update_exit_code reducing unit states, dry run and interrupt to one exit
// code. Each check is table-driven: QtTest calls the _data slot to build named rows, then calls
// the matching slot once per row, which fetches the columns and compares. The metatype
// declarations let UnitState and QVector<UnitState> serve as row columns.
Q_DECLARE_METATYPE(QVector<cli_engine::UnitState>)
Q_DECLARE_METATYPE(cli_engine::UnitState)

// Scripts test these numbers.
static_assert(kExitOk == 0 && kExitFailed == 1 && kExitUsage == 2, "exit codes are fixed");
// The exitCode rows compare against the literals 0, 1 and 130, so these asserts tie those literals
// to the named constants at compile time.
static_assert(kExitNoPackage == 3 && kExitInterrupted == 130, "exit codes are fixed");

namespace {
// The options of "update": one of each kind.
const OptionTable kTable{
    {"--port", OptionKind::Repeated},
    {"--rounds", OptionKind::Value},
    {"--dry-run", OptionKind::Flag},
};

using S = UnitState;
} // namespace

class TestCliPlan : public QObject
{
    Q_OBJECT
private slots:
    void options_data();
    void options();
    void stateAfterCheck_data();
    void stateAfterCheck();
    void exitCode_data();
    void exitCode();
};

void TestCliPlan::options_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");       // empty: parsed
    QTest::addColumn<QStringList>("ports");   // every --port value, in order
    QTest::addColumn<QString>("rounds");      // "" when not given
    QTest::addColumn<bool>("dryRun");

    QTest::newRow("nothing") << QStringList{} << "" << QStringList{} << "" << false;
    // "--port=b,c" stays one value, so commas are not split here, and the second "a" is kept
    // rather than merged with the first.
    QTest::newRow("repeated option keeps every value")
        << QStringList{"--port", "a", "--dry-run", "--port=b,c", "--port", "a"} << "" << QStringList{"a", "b,c", "a"}
        << "" << true;
    QTest::newRow("single-value option keeps the last")
        << QStringList{"--rounds", "1", "--rounds=2"} << "" << QStringList{} << "2" << false;
    QTest::newRow("empty inline value") << QStringList{"--port="} << "" << QStringList{""} << "" << false;
    // After "--port" the next word is always taken as its value even when it starts with "--", so
    // the flag stays unset.
    QTest::newRow("a value may look like an option")
        << QStringList{"--port", "--dry-run"} << "" << QStringList{"--dry-run"} << "" << false;
    QTest::newRow("unknown option") << QStringList{"--bogus"} << "unknown argument: --bogus" << QStringList{}
                                    << "" << false;
    QTest::newRow("stray word") << QStringList{"--dry-run", "stray"} << "unknown argument: stray"
                                << QStringList{} << "" << false;
    // A flag given an inline value is rejected as a whole unknown word, not as a flag with a bad
    // value.
    QTest::newRow("flag with a value") << QStringList{"--dry-run=1"} << "unknown argument: --dry-run=1"
                                       << QStringList{} << "" << false;
    QTest::newRow("value missing") << QStringList{"--rounds"} << "--rounds needs a value" << QStringList{} << ""
                                   << false;
    // A missing value is reported even after earlier values of the same option were accepted.
    QTest::newRow("repeated value missing at the end")
        << QStringList{"--port", "a", "--port"} << "--port needs a value" << QStringList{} << "" << false;
}

void TestCliPlan::options()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    Options opts;
    QString got;
    // The error text is compared on success too, where it must stay empty.
    const bool ok = parse_options(args, kTable, &opts, &got);
    QCOMPARE(got, error);
    QCOMPARE(ok, error.isEmpty());
    // Options contents are only checked when parsing succeeded.
    if (!ok)
        return;
    QTEST(opts.values("--port"), "ports");
    QFETCH(QString, rounds);
    QCOMPARE(opts.has("--rounds"), !rounds.isEmpty());
    // The second argument is the default returned when the option is absent, so an empty rounds
    // column expects "none" here.
    QCOMPARE(opts.value("--rounds", "none"), rounds.isEmpty() ? QString("none") : rounds);
    QTEST(opts.flag("--dry-run"), "dryRun");
}

void TestCliPlan::stateAfterCheck_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("interrupted");
    QTest::addColumn<UnitState>("state");
    const int none = -1;   // the client never reported
    QTest::newRow("ready") << int(MyNetwork::ResultReady) << false << S::Pending;
    QTest::newRow("no package") << int(MyNetwork::ResultNoPackage) << false << S::NoPackage;
    QTest::newRow("failed") << int(MyNetwork::ResultFailed) << false << S::CheckFailed;
    QTest::newRow("no report") << none << false << S::CheckFailed;
    // Ctrl-C only changes the outcome of a check that failed or never reported; a Ready or
    // NoPackage result still stands after an interrupt.
    QTest::newRow("ready, then Ctrl-C") << int(MyNetwork::ResultReady) << true << S::Pending;
    QTest::newRow("no package, then Ctrl-C") << int(MyNetwork::ResultNoPackage) << true << S::NoPackage;
    QTest::newRow("failed by Ctrl-C") << int(MyNetwork::ResultFailed) << true << S::Interrupted;
    QTest::newRow("no report after Ctrl-C") << none << true << S::Interrupted;
}

void TestCliPlan::stateAfterCheck()
{
    QFETCH(int, result);
    QFETCH(bool, interrupted);
    QTEST(state_after_check(result, interrupted), "state");
}

void TestCliPlan::exitCode_data()
{
    QTest::addColumn<QVector<UnitState>>("states");
    QTest::addColumn<bool>("dryRun");
    QTest::addColumn<bool>("interrupted");
    QTest::addColumn<int>("code");
    using V = QVector<UnitState>;

    // NoPackage and NoFirmware count as success alongside Upgraded and Current.
    QTest::newRow("every unit current") << V{S::Upgraded, S::Current, S::NoPackage, S::NoFirmware} << false
                                        << false << 0;
    QTest::newRow("one failed") << V{S::Upgraded, S::Failed} << false << false << 1;
    QTest::newRow("one check failed") << V{S::Current, S::CheckFailed} << false << false << 1;
    QTest::newRow("a named unit not found") << V{S::Upgraded, S::NotFound} << false << false << 1;
    QTest::newRow("one stopped") << V{S::Upgraded, S::Interrupted} << false << false << 1;
    // An empty unit list is a failure, not a trivial success.
    QTest::newRow("no unit") << V{} << false << false << 1;
    // An interrupt decides the code on its own: 130 here, and also in the next row where every
    // unit is current.
    QTest::newRow("Ctrl-C") << V{S::Upgraded, S::Interrupted} << false << true << 130;
    QTest::newRow("Ctrl-C, every unit current") << V{S::Upgraded, S::Current} << false << true << 130;
    // In a dry run Pending counts as success, but CheckFailed, NotFound and an empty list still
    // give 1.
    QTest::newRow("dry run, upgrades due") << V{S::Pending, S::Current, S::NoPackage, S::NoFirmware} << true
                                           << false << 0;
    QTest::newRow("dry run, a check failed") << V{S::Pending, S::CheckFailed} << true << false << 1;
    QTest::newRow("dry run, a named unit not found") << V{S::Pending, S::NotFound} << true << false << 1;
    QTest::newRow("dry run, no unit") << V{} << true << false << 1;
    QTest::newRow("dry run, Ctrl-C") << V{S::Pending} << true << true << 130;
}

void TestCliPlan::exitCode()
{
    QFETCH(QVector<UnitState>, states);
    QFETCH(bool, dryRun);
    QFETCH(bool, interrupted);
    QTEST(update_exit_code(states, dryRun, interrupted), "code");
}

// The moc include is needed because the Q_OBJECT class is defined in this .cpp, and the GUI-less
// main runs the tests without a GUI application.
QTEST_GUILESS_MAIN(TestCliPlan)
#include "test_cli_plan.moc"
