#include "cli/discover.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "discovery/devtype.h"
#include "discovery/uartprobe.h"

namespace cli_engine {
namespace {
// Hang guard: a round is a probe plus a 500 ms collection window; with no
// serial port at all rounds emit nothing, so the guard ends the listing.
constexpr int kRoundBudgetMs = 3000;
constexpr int kGuardSlackMs = 2000;
// How long one wait slice lasts before events and the stop request are seen.
constexpr int kSliceMs = 100;

// Merges every announced device list (each serial round clears discovery's
// list) into one. The callbacks run on discovery's threads, during the
// announcement; the merged list and the round count are guarded by a
// standard lock.
class Collector
{
public:
    Collector(UartProbe *probe, int rounds) : m_probe(probe), m_rounds(rounds) {}

    // Waits up to timeout_ms for the rounds; true once they were seen.
    bool wait(int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [this] { return m_seen_rounds >= m_rounds; });
    }

    std::vector<_st_dev_probe_info> units()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_units;
    }

    void found()
    {
        const QList<_st_dev_probe_info> list = m_probe->get_dev_info_list();
        std::lock_guard<std::mutex> lock(m_lock);
        for (const _st_dev_probe_info &info : list) {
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

    void nothing_found()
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
}  // namespace

std::vector<_st_dev_probe_info> discover_units(int rounds, const std::function<bool()> &stop)
{
    UartProbe *probe = UartProbe::get_instance();
    Collector collector(probe, rounds);
    QObject context;
    QObject::connect(probe, &UartProbe::signal_find_dev, &context, [&collector] { collector.found(); },
                     Qt::DirectConnection);
    QObject::connect(probe, &UartProbe::signal_not_find_dev, &context, [&collector] { collector.nothing_found(); },
                     Qt::DirectConnection);
    probe->Start();
    QDeadlineTimer deadline(rounds * kRoundBudgetMs + kGuardSlackMs);
    while (!deadline.hasExpired() && !(stop && stop())) {
        if (collector.wait(int(qMin<qint64>(kSliceMs, qMax<qint64>(deadline.remainingTime(), 0)))))
            break;
        QCoreApplication::processEvents();
    }
    probe->Stop();
    QObject::disconnect(probe, nullptr, &context, nullptr);
    return collector.units();
}

}  // namespace cli_engine
