#include "cli/cmd_engine.h"

#include <QEventLoop>
#include <algorithm>
#include <QTimer>

#include "discovery/devtype.h"
#include "discovery/uartprobe.h"

const char kCmdListHelp[] =
    "list [--rounds N]\n"
    "  Runs discovery (serial ports and the 2.4 GHz HID device) for N scan\n"
    "  rounds (default 3) and prints one line per identified unit, tab-\n"
    "  separated: port, device type, MCU version, hardware version, AVD\n"
    "  version, serial number, role (0 master/base, 1 slave/portable,\n"
    "  2 undetermined), RTX flag. The 2.4 GHz device has the port \"HID\".\n"
    "  Exit 0 when at least one unit was found, 1 otherwise.\n";

namespace {
constexpr int kDefaultRounds = 3;
constexpr int kMaxRounds = 100;
// Hang guard: a round is a probe plus a 500 ms collection window; with no
// serial port at all rounds emit nothing, so the guard ends the listing.
constexpr int kRoundBudgetMs = 3000;
constexpr int kGuardSlackMs = 2000;
}  // namespace

// Merges every announced device list (each serial round clears discovery's
// list) into one, keyed by port, in the order units were first seen.
class ListCollector : public QObject
{
    Q_OBJECT
public:
    ListCollector(UartProbe *probe, int rounds, QEventLoop *loop) : m_probe(probe), m_rounds(rounds), m_loop(loop) {}
    QList<_st_dev_probe_info> units() const { return m_units; }

public slots:
    void slot_find_dev()
    {
        for (const _st_dev_probe_info &info : m_probe->get_dev_info_list()) {
            const QByteArray name = dev_field_text(info.ComName);
            auto it = std::find_if(m_units.begin(), m_units.end(), [&](const _st_dev_probe_info &u) {
                return dev_field_text(u.ComName) == name;
            });
            if (it == m_units.end())
                m_units << info;
            else
                *it = info;
        }
        round_done();
    }
    void slot_not_find_dev() { round_done(); }

private:
    void round_done()
    {
        if (++m_seen_rounds >= m_rounds)
            m_loop->quit();
    }

    UartProbe *m_probe;
    int m_rounds;
    QEventLoop *m_loop;
    int m_seen_rounds = 0;
    QList<_st_dev_probe_info> m_units;
};

using namespace cli_engine;

int cmd_list(const QStringList &args)
{
    Options opts;
    opts.valued << "--rounds";
    QString error;
    if (!parse_options(args, &opts, &error)) {
        err_line(error);
        return kExitBadUsage;
    }
    int rounds = kDefaultRounds;
    if (opts.values.contains("--rounds")) {
        bool ok = false;
        rounds = opts.values["--rounds"].toInt(&ok);
        if (!ok || rounds < 1 || rounds > kMaxRounds) {
            err_line("--rounds takes a number from 1 to 100");
            return kExitBadUsage;
        }
    }

    UartProbe *probe = UartProbe::get_instance();
    QEventLoop loop;
    ListCollector collector(probe, rounds, &loop);
    // Discovery's threads wait in their emission until the collector (on this
    // thread) has copied the list, as the card manager does.
    QObject::connect(probe, SIGNAL(signal_find_dev()), &collector, SLOT(slot_find_dev()),
                     Qt::BlockingQueuedConnection);
    QObject::connect(probe, SIGNAL(signal_not_find_dev()), &collector, SLOT(slot_not_find_dev()),
                     Qt::BlockingQueuedConnection);
    QTimer::singleShot(rounds * kRoundBudgetMs + kGuardSlackMs, &loop, &QEventLoop::quit);
    probe->Start();
    loop.exec();
    probe->Stop();
    QObject::disconnect(probe, nullptr, &collector, nullptr);
    const QList<_st_dev_probe_info> units = collector.units();

    for (const _st_dev_probe_info &info : units)
        out_line(unit_line(info));
    return units.isEmpty() ? kExitFailed : kExitOk;
}

#include "cmd_list.moc"
