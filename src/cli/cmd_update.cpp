// update: brings every connected unit up to date at once, deciding for each
// unit exactly as its device card would (package kind, serial number,
// version decision and the version record of the run).
#include "cli/cmd_engine.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "app/quitsignal.h"
#include "app/settingmanage.h"
#include "cli/clilog.h"
#include "cli/discover.h"
#include "discovery/devtype.h"
#include "hid/hidupgradejob.h"
#include "hid/upgradehid.h"
#include "history/upgradehistory.h"
#include "net/mynetwork.h"
#include "package/upgradedirlock.h"
#include "package/upgvermanage.h"
#include "cardflow/cardflow.h"
#include "upgrade/upgradedev.h"

const char kCmdUpdateHelp[] =
    "update [--port PORT]... [--dry-run] [--rounds N]\n"
    "  Brings every connected unit up to date at once. Runs discovery (serial\n"
    "  ports and the 2.4 GHz HID device, N scan rounds, default 3), asks the\n"
    "  update server for each unit's package as its device card does (same\n"
    "  product kind, serial number and version decision), then upgrades every\n"
    "  unit whose versions differ, all at the same time: one upgrade engine per\n"
    "  serial unit, the 2.4 GHz device by in-application programming. Like the\n"
    "  program at its start, it first empties the download directory (Upgrade/\n"
    "  of the application directory) unless Config/LocalUpgrade is 1 or another\n"
    "  run is downloading or upgrading from it.\n"
    "  --port PORT  only the named units: repeat it or separate names by commas\n"
    "               (\"HID\" is the 2.4 GHz device); a name not found fails.\n"
    "  --dry-run    checks and shows what would be upgraded; sends no upgrade\n"
    "               command and leaves the download directory as it is.\n"
    "  On a terminal one line per unit shows port, type, stage and percent as\n"
    "  the run goes on (the log then goes to debuglog.txt only). Otherwise it\n"
    "  prints plain lines:\n"
    "    the unit as \"list\" prints it, for every unit found\n"
    "    PORT<TAB>plan<TAB>DECISION<TAB>MCU<TAB>AVD<TAB>PACKAGE-MCU<TAB>PACKAGE-AVD\n"
    "        DECISION: upgrade, current, no-package, no-firmware, check-failed\n"
    "    PORT<TAB>progress N\n"
    "    PORT<TAB>result ok|failed|interrupted\n"
    "  Last comes a summary table: port, type, serial number, versions before\n"
    "  and after (MCU/AVD), result, seconds. Results: upgraded, current,\n"
    "  no-package (the server offers none), no-firmware (nothing in the package\n"
    "  for the unit's hardware version), would-upgrade (dry run), failed,\n"
    "  check-failed, interrupted, not-found.\n"
    "  Ctrl-C stops every running upgrade engine at its next wait and reports\n"
    "  those units as interrupted; the 2.4 GHz device's programming cannot be\n"
    "  stopped midway and is waited for. A second Ctrl-C ends at once.\n"
    "  Exit 0 when every unit ends up current (upgraded, current, no-package,\n"
    "  no-firmware), 1 otherwise and when no unit was found, 2 on a usage\n"
    "  error, 130 when interrupted. With --dry-run: 0 when every unit could be\n"
    "  checked.\n";

using namespace cli_engine;

namespace {
constexpr char kKeyLocalUpgrade[] = "Config/LocalUpgrade";
constexpr int kLocalUpgradeOn = 1;
constexpr int kExitInterrupted = 130;
// Redraw and look at the units this often.
constexpr int kTickMs = 100;
// Hang guards only: the update clients and the engines bound their own waits.
constexpr qint64 kCheckGuardMs = 40LL * 60 * 1000;
constexpr qint64 kUpgradeGuardMs = 60LL * 60 * 1000;
// Replaces kUpgradeGuardMs when set (tests reach the guard's end with it).
constexpr char kEnvUpgradeGuardMs[] = "BREVANT_UPDATE_GUARD_MS";
// With both stages due, the engine reports the MCU and DSP stages below this
// percentage and the radio stage above it.
constexpr int kRadioStagePercent = 50;
constexpr int kNoTime = -1;

enum class State {
    Checking,     // the update client runs
    CheckFailed,  // the client failed, or the package holds no version file
    NoPackage,    // the server offers none: nothing to do, as the card shows
    NoFirmware,   // the package has nothing for the unit's hardware version
    Current,      // the unit runs the package's versions
    Pending,      // versions differ: upgrade due (a dry run stops here)
    Upgrading,
    Upgraded,
    Failed,
    Interrupted,
    NotFound,     // named with --port, not found
};

bool is_current(State s)
{
    return s == State::Current || s == State::NoPackage || s == State::NoFirmware || s == State::Upgraded;
}

const char *result_text(State s, bool dryRun)
{
    switch (s) {
    case State::Checking: return "interrupted";
    case State::CheckFailed: return "check-failed";
    case State::NoPackage: return "no-package";
    case State::NoFirmware: return "no-firmware";
    case State::Current: return "current";
    case State::Pending: return dryRun ? "would-upgrade" : "pending";
    case State::Upgrading: return "upgrading";
    case State::Upgraded: return "upgraded";
    case State::Failed: return "failed";
    case State::Interrupted: return "interrupted";
    case State::NotFound: return "not-found";
    }
    return "";
}

const char *plan_text(State s)
{
    switch (s) {
    case State::Pending: return "upgrade";
    case State::Current: return "current";
    case State::NoPackage: return "no-package";
    case State::NoFirmware: return "no-firmware";
    default: return "check-failed";
    }
}

QString versions_text(const QString &mcu, const QString &avd)
{
    if (mcu.isEmpty() && avd.isEmpty())
        return QStringLiteral("-");
    return avd.isEmpty() ? mcu : mcu + QLatin1Char('/') + avd;
}

struct Unit
{
    _st_dev_probe_info info{};
    _st_DevCardDialog_Cfg cfg;
    QString port;
    QString type;
    QString serial;
    QString beforeMcu;
    QString beforeAvd;
    bool hid = false;
    bool mcuDue = false;
    bool radioDue = false;
    // Main thread only.
    State state = State::Checking;
    int shownProgress = -1;
    QElapsedTimer clock;
    qint64 upgradeMs = kNoTime;
    std::unique_ptr<MyNetwork> client;
    std::unique_ptr<UpgradeDev> engine;
    HistoryRun history;

    // Written by the update client's and the engine's threads.
    std::mutex lock;
    int checkResult = -1;
    int progress = 0;
    bool finished = false;
    bool ok = false;
    qint64 finishedMs = kNoTime;
    QString failedStep;

    int progress_now()
    {
        std::lock_guard<std::mutex> guard(lock);
        return progress;
    }
};

class Bench
{
public:
    Bench(bool dryRun, bool live) : m_dryRun(dryRun), m_live(live) {}

    void add(std::unique_ptr<Unit> unit) { m_units.push_back(std::move(unit)); }
    bool empty() const { return m_units.empty(); }
    void install_interrupt()
    {
        m_watcher = std::make_unique<QuitSignalWatcher>([this] { m_interrupt = true; });
    }
    bool interrupt_requested() const { return m_interrupt; }

    void check();
    void decide();
    void upgrade();
    void finish_display();
    void summary() const;
    int exit_code() const;

private:
    bool wait_until(const std::function<bool()> &done, qint64 guardMs);
    void tick();
    void stop_everything(State reason);
    void take_finished();
    void draw();
    QString live_line(Unit &u) const;
    QString stage_text(Unit &u) const;
    void plain_progress(Unit &u, int value);

    std::vector<std::unique_ptr<Unit>> m_units;
    const bool m_dryRun;
    const bool m_live;
    // Set by the signal watcher's action, on this (the main) thread.
    bool m_interrupt = false;
    bool m_interrupted = false;
    std::unique_ptr<QuitSignalWatcher> m_watcher;
    int m_drawnLines = 0;
    QByteArray m_drawn;
};

qint64 upgrade_guard_ms()
{
    bool ok = false;
    const qint64 ms = qEnvironmentVariable(kEnvUpgradeGuardMs).toLongLong(&ok);
    return ok && ms > 0 ? ms : kUpgradeGuardMs;
}

bool Bench::wait_until(const std::function<bool()> &done, qint64 guardMs)
{
    QDeadlineTimer deadline(guardMs);
    bool inTime = true;
    QEventLoop loop;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        tick();
        if (done()) {
            loop.quit();
        } else if (deadline.hasExpired()) {
            inTime = false;
            loop.quit();
        }
    });
    timer.start(kTickMs);
    tick();
    if (!done())
        loop.exec();
    tick();
    return inTime;
}

void Bench::tick()
{
    if (m_interrupt && !m_interrupted) {
        m_interrupted = true;
        // From now on a second Ctrl-C ends the program at once.
        m_watcher.reset();
        stop_everything(State::Interrupted);
    }
    take_finished();
    draw();
}

// Every update client gives up at once; every serial engine is asked to stop
// and joined (its run then reports a failure, never a success). The 2.4 GHz
// job has no stop: it is left to end by itself.
void Bench::stop_everything(State reason)
{
    for (auto &u : m_units) {
        if (u->client)
            u->client->abort();
        if (u->state != State::Upgrading)
            continue;
        {
            std::lock_guard<std::mutex> guard(u->lock);
            if (u->finished)
                continue;
        }
        if (u->hid) {
            if (!m_live)
                err_line(u->port + ": the 2.4 GHz device's programming cannot be stopped midway; waiting for it");
            continue;
        }
        u->engine.reset();
        {
            // A run that completed before the stop took effect did upgrade
            // the unit; a stopped run only ever reports a failure.
            std::lock_guard<std::mutex> guard(u->lock);
            if (u->finished && u->ok)
                continue;
        }
        u->state = reason;
        u->upgradeMs = u->clock.elapsed();
        QString step;
        {
            std::lock_guard<std::mutex> guard(u->lock);
            step = u->failedStep;
        }
        u->history.finish(reason == State::Interrupted ? kHistoryInterrupted : kHistoryFailed, step);
        if (!m_live)
            out_line(u->port + QStringLiteral("\tresult ")
                     + (reason == State::Interrupted ? QStringLiteral("interrupted") : QStringLiteral("failed")));
    }
}

// Upgrades whose engine reported: their state and, in plain output, their
// last progress and result lines.
void Bench::take_finished()
{
    for (auto &u : m_units) {
        if (u->state != State::Upgrading)
            continue;
        bool finished = false;
        bool ok = false;
        int progress = 0;
        qint64 ms = kNoTime;
        QString step;
        {
            std::lock_guard<std::mutex> guard(u->lock);
            finished = u->finished;
            ok = u->ok;
            progress = u->progress;
            ms = u->finishedMs;
            step = u->failedStep;
        }
        if (!m_live)
            plain_progress(*u, progress);
        if (!finished)
            continue;
        u->upgradeMs = ms;
        u->state = ok ? State::Upgraded : State::Failed;
        u->history.finish(ok ? kHistoryOk : kHistoryFailed, step);
        if (ok)
            cardflow::apply_successful_run(u->cfg, false, false);
        if (!m_live)
            out_line(u->port + (ok ? QStringLiteral("\tresult ok") : QStringLiteral("\tresult failed")));
    }
}

void Bench::plain_progress(Unit &u, int value)
{
    if (value == u.shownProgress)
        return;
    u.shownProgress = value;
    out_line(u.port + QStringLiteral("\tprogress %1").arg(value));
}

QString Bench::stage_text(Unit &u) const
{
    if (u.state == State::Checking)
        return QStringLiteral("checking");
    if (u.state == State::Pending)
        return m_dryRun ? QStringLiteral("would upgrade") : QStringLiteral("waiting");
    if (u.state != State::Upgrading)
        return QString::fromLatin1(result_text(u.state, m_dryRun));
    if (u.hid)
        return QStringLiteral("iap");
    const bool radio = u.radioDue && (!u.mcuDue || u.progress_now() >= kRadioStagePercent);
    if (radio)
        return u.cfg.RtxDev == 1 ? QStringLiteral("rtx") : QStringLiteral("avd");
    return QStringLiteral("mcu+dsp");
}

QString Bench::live_line(Unit &u) const
{
    QString percent;
    if (u.state == State::Upgrading || u.state == State::Upgraded || u.state == State::Failed
        || (u.state == State::Interrupted && u.upgradeMs != kNoTime))
        percent = QString::number(u.progress_now()) + QLatin1Char('%');
    return QStringLiteral("%1 %2 %3 %4")
        .arg(u.port, -16)
        .arg(u.type, -14)
        .arg(stage_text(u), -14)
        .arg(percent, 4);
}

// One line per unit, drawn again in place.
void Bench::draw()
{
    if (!m_live || m_units.empty())
        return;
    QByteArray lines;
    for (auto &u : m_units)
        lines += "\r\033[K" + live_line(*u).toLocal8Bit() + "\n";
    if (m_drawnLines > 0 && lines == m_drawn)
        return;
    QByteArray text;
    if (m_drawnLines > 0)
        text += "\033[" + QByteArray::number(m_drawnLines) + "A";
    text += lines;
    m_drawn = lines;
    m_drawnLines = int(m_units.size());
    std::fwrite(text.constData(), 1, size_t(text.size()), cli_out());
    std::fflush(cli_out());
}

void Bench::finish_display()
{
    draw();
    m_drawnLines = 0;
}

void Bench::check()
{
    for (auto &u : m_units) {
        if (u->state != State::Checking)
            continue;
        Unit *unit = u.get();
        u->client = std::make_unique<MyNetwork>(nullptr);
        u->client->init(u->cfg.SN, cardflow::package_kind(u->cfg.ComName, u->cfg.RtxDev));
        QObject::connect(u->client.get(), &MyNetwork::signal_on_download_result, u->client.get(),
                         [unit](int code) {
                             std::lock_guard<std::mutex> guard(unit->lock);
                             unit->checkResult = code;
                         },
                         Qt::DirectConnection);
        u->client->set_error_flag(false);
        u->client->start();
    }
    // Units that share a package wait for one download and unpack (the
    // clients take turns on the archive); each reports on its own.
    const bool inTime = wait_until(
        [this] {
            for (auto &u : m_units) {
                if (u->client && !u->client->isFinished())
                    return false;
            }
            return true;
        },
        kCheckGuardMs);
    if (!inTime)
        stop_everything(State::Failed);
    for (auto &u : m_units) {
        if (!u->client)
            continue;
        u->client.reset();   // aborts (a no-op once ended) and joins
        int code = -1;
        {
            std::lock_guard<std::mutex> guard(u->lock);
            code = u->checkResult;
        }
        if (m_interrupted && code != MyNetwork::ResultReady && code != MyNetwork::ResultNoPackage)
            u->state = State::Interrupted;
        else if (code == MyNetwork::ResultReady)
            u->state = State::Pending;   // decided below
        else if (code == MyNetwork::ResultNoPackage)
            u->state = State::NoPackage;
        else
            u->state = State::CheckFailed;
    }
}

// The version decision of each unit whose package is ready, one after the
// other: the version store holds one version file at a time.
void Bench::decide()
{
    for (auto &u : m_units) {
        if (u->state != State::Pending)
            continue;
        if (!cardflow::load_package_versions(u->cfg.ComName)) {
            err_line(u->port + ": the package has no version file");
            u->state = State::CheckFailed;
        } else {
            cardflow::read_package_versions(u->cfg);
            if (cardflow::package_lacks_unit(u->cfg))
                u->state = State::NoFirmware;
            else if (cardflow::version_page(u->cfg) == PAGE_NEED_UPGRADE)
                u->state = State::Pending;
            else
                u->state = State::Current;
        }
        u->mcuDue = u->cfg.StdMcuVer != u->cfg.McuVer;
        u->radioDue = !u->hid && u->cfg.StdAvdVer != u->cfg.AvdVer;
    }
    if (m_live)
        return;
    for (auto &u : m_units) {
        if (u->state == State::NotFound || u->state == State::Interrupted)
            continue;
        out_line(QStringList{u->port, QStringLiteral("plan"), QString::fromLatin1(plan_text(u->state)),
                             u->cfg.McuVer, u->cfg.AvdVer, u->cfg.StdMcuVer, u->cfg.StdAvdVer}
                     .join(QLatin1Char('\t')));
    }
}

void Bench::upgrade()
{
    if (m_dryRun)
        return;
    if (m_interrupted) {
        for (auto &u : m_units) {
            if (u->state == State::Pending)
                u->state = State::Interrupted;
        }
        return;
    }
    QObject hidContext;
    bool hidStarted = false;
    for (auto &u : m_units) {
        if (u->state != State::Pending)
            continue;
        Unit *unit = u.get();
        auto progress = [unit](int value) {
            std::lock_guard<std::mutex> guard(unit->lock);
            unit->progress = value;
        };
        auto finished = [unit](bool ok, const QString &step) {
            std::lock_guard<std::mutex> guard(unit->lock);
            // Exactly one result per run; anything later is not this run's.
            if (unit->finished)
                return;
            unit->finished = true;
            unit->ok = ok;
            unit->finishedMs = unit->clock.elapsed();
            unit->failedStep = step;
        };
        u->state = State::Upgrading;
        u->clock.start();
        UpgradeRecord record = history_unit_record(u->cfg);
        record.source = QStringLiteral("update");
        if (u->hid) {
            record.package_mcu = u->cfg.StdMcuVer;
            u->history.begin(record);
            UpgradeHid *hid = UpgradeHid::get_instance();
            QObject::connect(hid, &UpgradeHid::signal_upg_progress, &hidContext, progress, Qt::DirectConnection);
            // On the job's thread, which keeps its failed step before it reports.
            QObject::connect(hid, &UpgradeHid::signal_upg_finished, &hidContext,
                             [finished](bool ok) { finished(ok, ok ? QString() : UpgradeHid::failed_step()); },
                             Qt::DirectConnection);
            hidStarted = hid_upgrade_job_start(hid_image_path());
            if (!hidStarted)
                finished(false, QStringLiteral("IAP, another job still running"));
            continue;
        }
        u->engine = std::make_unique<UpgradeDev>(u->cfg.ComName, u->cfg.SN, char(u->cfg.RtxDev));
        QObject::connect(u->engine.get(), &UpgradeDev::signal_upg_progress, u->engine.get(), progress,
                         Qt::DirectConnection);
        QObject::connect(u->engine.get(), &UpgradeDev::signal_upg_finished, u->engine.get(),
                         [finished, engine = u->engine.get()](bool ok) {
                             finished(ok, ok ? QString() : engine->failed_step());
                         },
                         Qt::DirectConnection);
        _st_dev_ver_info versions = cardflow::run_version_record(u->cfg, false, false);
        record.package_mcu = versions.StdMcuVer;
        record.package_avd = versions.StdAvdVer;
        u->history.begin(record);
        u->engine->Start(versions);
    }
    const bool inTime = wait_until(
        [this] {
            for (auto &u : m_units) {
                if (u->state == State::Upgrading)
                    return false;
            }
            return true;
        },
        upgrade_guard_ms());
    if (!inTime) {
        err_line("upgrades did not end in time; stopping them");
        stop_everything(State::Failed);
        wait_until([] { return true; }, kTickMs);
    }
    for (auto &u : m_units)
        u->engine.reset();
    if (hidStarted) {
        // The 2.4 GHz job cannot be stopped: after the guard time it is
        // waited for here, and its result is taken like any other.
        hid_upgrade_job_release();
        take_finished();
    }
    QObject::disconnect(UpgradeHid::get_instance(), nullptr, &hidContext, nullptr);
    // A run that never reported is no upgrade.
    for (auto &u : m_units) {
        if (u->state != State::Upgrading)
            continue;
        u->state = State::Failed;
        u->upgradeMs = u->clock.elapsed();
        u->history.finish(kHistoryFailed, QStringLiteral("no result"));
        if (!m_live)
            out_line(u->port + QStringLiteral("\tresult failed"));
    }
}

void Bench::summary() const
{
    const QStringList header{"PORT", "TYPE", "SERIAL", "BEFORE", "AFTER", "RESULT", "SECONDS"};
    QList<QStringList> rows;
    for (const auto &u : m_units) {
        const bool found = u->state != State::NotFound;
        const QString seconds =
            u->upgradeMs == kNoTime ? QStringLiteral("-") : QString::number(double(u->upgradeMs) / 1000.0, 'f', 1);
        rows << QStringList{u->port,
                            found ? u->type : QStringLiteral("-"),
                            found ? u->serial : QStringLiteral("-"),
                            found ? versions_text(u->beforeMcu, u->beforeAvd) : QStringLiteral("-"),
                            found ? versions_text(u->cfg.McuVer, u->hid ? QString() : u->cfg.AvdVer)
                                  : QStringLiteral("-"),
                            QString::fromLatin1(result_text(u->state, m_dryRun)),
                            seconds};
    }
    QVector<int> widths(header.size());
    for (int c = 0; c < header.size(); ++c) {
        widths[c] = header[c].size();
        for (const QStringList &r : rows)
            widths[c] = qMax(widths[c], r[c].size());
    }
    auto line = [&widths](const QStringList &cells) {
        QString text;
        for (int c = 0; c < cells.size(); ++c)
            text += c + 1 < cells.size() ? cells[c].leftJustified(widths[c] + 2) : cells[c];
        return text;
    };
    out_line(QString());
    out_line(line(header));
    for (const QStringList &r : rows)
        out_line(line(r));
}

int Bench::exit_code() const
{
    if (m_interrupted)
        return kExitInterrupted;
    for (const auto &u : m_units) {
        const bool fine = m_dryRun ? (u->state != State::CheckFailed && u->state != State::NotFound)
                                   : is_current(u->state);
        if (!fine)
            return kExitFailed;
    }
    return kExitOk;
}

// --port values: repeated options, each a comma-separated list of names.
bool take_ports(const QStringList &args, QStringList *ports, QStringList *rest, QString *error)
{
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        QString value;
        if (arg == QLatin1String("--port")) {
            if (i + 1 >= args.size()) {
                *error = "--port needs a value";
                return false;
            }
            value = args.at(++i);
        } else if (arg.startsWith(QLatin1String("--port="))) {
            value = arg.mid(7);
        } else {
            *rest << arg;
            continue;
        }
        for (const QString &name : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (!ports->contains(name.trimmed()))
                *ports << name.trimmed();
        }
        if (value.trimmed().isEmpty()) {
            *error = "--port needs a value";
            return false;
        }
    }
    return true;
}

std::unique_ptr<Unit> unit_for(const _st_dev_probe_info &info)
{
    auto u = std::make_unique<Unit>();
    u->info = info;
    u->cfg = cardflow::card_cfg_for(info);
    u->port = u->cfg.ComName;
    u->type = QString::fromLatin1(dev_field_text(info.DevType));
    if (u->type.isEmpty())
        u->type = QStringLiteral("-");
    u->serial = dev_serial_text(info);
    u->beforeMcu = u->cfg.McuVer;
    u->beforeAvd = u->cfg.AvdVer;
    u->hid = cardflow::is_hid(u->cfg.ComName);
    return u;
}

// What the program does at its start: a package left from an earlier run is
// not taken for the newest one. Another run that is downloading or upgrading
// from the directory keeps it (upgrade_dir_clear logs that).
void clear_download_dir()
{
    if (SettingManage::get_instance()->settings_get(QLatin1String(kKeyLocalUpgrade)).toInt() == kLocalUpgradeOn)
        return;
    upgrade_dir_clear(UpgVerManage::get_instance()->get_upg_file_path());
}
}  // namespace

int cmd_update(const QStringList &args)
{
    QStringList ports;
    QStringList rest;
    QString error;
    Options opts;
    opts.valued << "--rounds";
    opts.flags << "--dry-run";
    int rounds = kDefaultRounds;
    if (!take_ports(args, &ports, &rest, &error) || !parse_options(rest, &opts, &error)
        || !parse_rounds(opts, &rounds, &error)) {
        err_line(error);
        return kExitBadUsage;
    }
    const bool dryRun = opts.set_flags.contains("--dry-run");
    const bool live = isatty(fileno(cli_out())) == 1;

    // The live lines own the terminal: the log goes to its file only.
    if (live && isatty(STDERR_FILENO) == 1)
        cli_quiet_console(true);
    Bench bench(dryRun, live);
    bench.install_interrupt();
    // A dry run changes nothing, not even the download directory.
    if (!dryRun)
        clear_download_dir();

    const std::vector<_st_dev_probe_info> found =
        discover_units(rounds, [&bench] { return bench.interrupt_requested(); });
    if (bench.interrupt_requested()) {
        err_line("interrupted during discovery; nothing was changed");
        return kExitInterrupted;
    }
    QStringList seen;
    for (const _st_dev_probe_info &info : found) {
        std::unique_ptr<Unit> u = unit_for(info);
        if (!ports.isEmpty() && !ports.contains(u->port))
            continue;
        seen << u->port;
        if (!live)
            out_line(unit_line(info));
        bench.add(std::move(u));
    }
    for (const QString &name : ports) {
        if (seen.contains(name))
            continue;
        err_line("no unit found on " + name);
        auto missing = std::make_unique<Unit>();
        missing->port = name;
        missing->state = State::NotFound;
        bench.add(std::move(missing));
    }
    if (bench.empty()) {
        err_line("no unit found");
        return kExitFailed;
    }

    bench.check();
    bench.decide();
    bench.upgrade();
    bench.finish_display();
    bench.summary();
    return bench.exit_code();
}
