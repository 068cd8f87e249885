#include "cli/cmd_engine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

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
// list) into one, keyed by port, in the order units were first seen. The
// slots run on discovery's threads, during the announcement; the merged list
// and the round count are guarded by a standard lock.
class ListCollector : public QObject
{
    Q_OBJECT
public:
    ListCollector(UartProbe *probe, int rounds) : m_probe(probe), m_rounds(rounds) {}

    // Waits until the rounds were seen or the time is up.
    void wait(int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return m_seen_rounds >= m_rounds; });
    }

    std::vector<_st_dev_probe_info> units()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_units;
    }

public slots:
    void slot_find_dev()
    {
        const QList<_st_dev_probe_info> found = m_probe->get_dev_info_list();
        std::lock_guard<std::mutex> lock(m_lock);
        for (const _st_dev_probe_info &info : found) {
            const QByteArray name = dev_field_text(info.ComName);
            auto it = std::find_if(m_units.begin(), m_units.end(), [&](const _st_dev_probe_info &u) {
                return dev_field_text(u.ComName) == name;
            });
            if (it == m_units.end())
                m_units.push_back(info);
            else
                *it = info;
        }
        round_done();
    }
    void slot_not_find_dev()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        round_done();
    }

private:
    // With m_lock held.
    void round_done()
    {
        ++m_seen_rounds;
        m_changed.notify_all();
    }

    UartProbe *m_probe;
    const int m_rounds;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_seen_rounds = 0;
    std::vector<_st_dev_probe_info> m_units;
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
    ListCollector collector(probe, rounds);
    QObject::connect(probe, SIGNAL(signal_find_dev()), &collector, SLOT(slot_find_dev()), Qt::DirectConnection);
    QObject::connect(probe, SIGNAL(signal_not_find_dev()), &collector, SLOT(slot_not_find_dev()),
                     Qt::DirectConnection);
    probe->Start();
    collector.wait(rounds * kRoundBudgetMs + kGuardSlackMs);
    probe->Stop();
    QObject::disconnect(probe, nullptr, &collector, nullptr);
    const std::vector<_st_dev_probe_info> units = collector.units();

    for (const _st_dev_probe_info &info : units)
        out_line(unit_line(info));
    return units.empty() ? kExitFailed : kExitOk;
}

#include "cmd_list.moc"
