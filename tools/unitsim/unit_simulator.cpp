/*
 * Runs every simulated unit's pseudo-terminal from a single poll() loop, on a thread of its own
 * (start) or on the caller's (run). Calls from other threads take m_mutex, change unit state or
 * set a request flag, and then write a byte to a self-pipe so the blocked poll() returns. Each
 * pass of the loop closes units whose unplug was asked for, passes new journal entries to the
 * trace, wakes waiters on m_changed, and rebuilds the poll set from the open units. In paced mode,
 * bytes wait in per-unit InFlight queues until their due time, and the poll timeout is cut down to
 * the earliest due time.
 */
#include "unit_simulator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "protocol_registry.h"

namespace unitsim {

namespace {
// Size of the buffer used to empty the wake pipe; the loop keeps reading until the pipe is empty,
// so this only sets the size of each read.
constexpr size_t kWakeDrainBytes = 64;
// How often held output looks whether the program now listens at its speed
// (the terminal gives no notice of a speed change).
constexpr int kHeldOutputPollMs = 5;
// A paced answer reaches the program in pieces of at most this many bytes,
// each once its last byte would have arrived.
constexpr size_t kPacedPieceBytes = 16;
constexpr double kBitsPerByte = 10.0;   // 8N1: start, eight data bits, stop

// Time the bytes take on an 8N1 line: 16 bytes at 9600 baud is 160 / 9600 ≈ 0.0167 s. A zero or
// negative baud gives 0, so a terminal with no speed set adds no time.
double line_seconds(size_t bytes, int baud)
{
    return baud > 0 ? static_cast<double>(bytes) * kBitsPerByte / baud : 0.0;
}

std::chrono::steady_clock::duration as_duration(double seconds)
{
    // Converts fractional seconds into steady_clock ticks; duration_cast truncates toward zero.
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}
}

namespace {
// poll() until a descriptor is ready, timeout_ms passed (-1: no limit) or
// the paced moment `due` came; ppoll() where there is one, for sub-millisecond
// pacing.
int wait_ready(std::vector<pollfd> *fds, int timeout_ms, std::chrono::steady_clock::time_point due)
{
    using namespace std::chrono;
    // A negative timeout_ms means no limit, shown here as nanoseconds::max().
    nanoseconds limit = timeout_ms < 0 ? nanoseconds::max() : nanoseconds(milliseconds(timeout_ms));
    // A due moment already in the past is clamped to zero, so poll() checks the descriptors and
    // returns at once.
    if (due != steady_clock::time_point::max())
        limit = std::min(limit, std::max(nanoseconds(0), duration_cast<nanoseconds>(due - steady_clock::now())));
    // Blocks with no timeout only when there is neither a timeout nor any paced byte waiting.
    if (limit == nanoseconds::max())
        return poll(fds->data(), fds->size(), -1);
#if defined(__linux__)
    struct timespec ts;
    // The limit is split into whole seconds and the nanosecond rest; for example, 2.5 ms becomes 0
    // s and 2 500 000 ns.
    ts.tv_sec = static_cast<time_t>(duration_cast<seconds>(limit).count());
    ts.tv_nsec = static_cast<long>((limit - duration_cast<seconds>(limit)).count());
    return ppoll(fds->data(), fds->size(), &ts, nullptr);
#else
    // Adds 999 µs before truncating to milliseconds, which rounds up: 1.2 ms becomes 2 ms, so the
    // wait does not end before the paced moment. A zero limit stays 0.
    return poll(fds->data(), fds->size(), static_cast<int>(duration_cast<milliseconds>(limit + microseconds(999)).count()));
#endif
}
}  // namespace

UnitSimulator::UnitSimulator()
{
    // Self-pipe used to wake the loop. If pipe() fails, both ends are -1; start() and run() then
    // refuse, and wake() does nothing.
    if (pipe(m_wake) != 0) {
        m_wake[0] = m_wake[1] = -1;
        return;
    }
    for (int fd : m_wake) {
        // Non-blocking, so wake() never blocks on a full pipe and the drain loop ends once the
        // pipe is empty. FD_CLOEXEC keeps both ends out of programs that are exec'd.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

UnitSimulator::~UnitSimulator()
{
    // The loop is ended and joined first, so no other thread touches the units while their links
    // are removed and their terminals closed.
    stop();
    for (auto &u : m_units) {
        if (!u->link.empty())
            ::unlink(u->link.c_str());
        u->port.close();
    }
    for (int fd : m_wake) {
        if (fd >= 0)
            ::close(fd);
    }
}

int UnitSimulator::add_unit(const UnitConfig &config, std::string *error)
{
    auto u = std::make_unique<Unit>();
    // The terminal is opened before the lock is taken; if this fails, nothing is added to m_units.
    if (!u->port.open(error))
        return -1;
    u->model = std::make_unique<UnitModel>(config);
    install_protocols(*u->model);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The running check comes after the terminal is opened, so a refused unit still had a terminal
    // made for it. Once the loop runs, the set of units is fixed.
    if (m_running) {
        if (error)
            *error = "units can only be added before the simulator runs";
        return -1;
    }
    m_units.push_back(std::move(u));
    // Returns the unit's position in m_units: 0 for the first unit added.
    return static_cast<int>(m_units.size()) - 1;
}

int UnitSimulator::unit_count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_units.size());
}

std::string UnitSimulator::device_path(int unit) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_units.at(static_cast<size_t>(unit))->port.path();
}

void UnitSimulator::set_trace(Trace trace)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_trace = std::move(trace);
}

void UnitSimulator::set_stop_on_eof(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eof_fd = fd;
}

void UnitSimulator::set_paced(bool paced)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Silently ignored while the loop runs, because queued InFlight bytes and due times only exist
    // in paced mode.
    if (!m_running)
        m_paced = paced;
}

bool UnitSimulator::start(std::string *error)
{
    if (m_wake[0] < 0) {
        if (error)
            *error = "no wake-up pipe";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running) {
            if (error)
                *error = "already running";
            return false;
        }
        // m_running is set under the lock before the thread exists, so a second start() or a late
        // add_unit() sees it at once.
        m_running = true;
    }
    // Joins the thread of an earlier loop that ended on its own (stdin EOF or a poll error).
    // Assigning to a joinable std::thread would call std::terminate.
    if (m_thread.joinable())
        m_thread.join();  // a previous loop that ended on its own
    // Cleared so that a stop request from the earlier run does not end the new loop on its first
    // pass.
    m_stop = false;
    m_thread = std::thread([this] { loop(); });
    return true;
}

void UnitSimulator::run()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running || m_wake[0] < 0)
            return;
        m_running = true;
    }
    loop();
}

void UnitSimulator::request_stop()
{
    // Only an atomic store and a write() to the pipe, which is why this can be called from a
    // signal handler.
    m_stop = true;
    wake();
}

void UnitSimulator::stop()
{
    request_stop();
    // After run(), no thread was started, so only the flag and the wake-up take effect, and the
    // caller's loop returns.
    if (m_thread.joinable())
        m_thread.join();
}

void UnitSimulator::wake()
{
    if (m_wake[1] < 0)
        return;
    // A single byte is enough: its value is never read, because the loop only drains the pipe.
    const char byte = 1;
    // A full pipe already means "wake up"; nothing to do about EAGAIN.
    const ssize_t n = ::write(m_wake[1], &byte, 1);
    (void)n;
}

void UnitSimulator::unplug(int unit)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Unit &u = *m_units.at(static_cast<size_t>(unit));
        // Not running: the unit is closed here and waiters are told at once. Running: the loop
        // closes it on its next pass, so a descriptor poll() is waiting on is never closed under
        // it.
        if (!m_running) {
            close_unit(u);
            m_changed.notify_all();
            return;
        }
        u.unplug_requested = true;
    }
    wake();
}

bool UnitSimulator::is_plugged(int unit) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_units.at(static_cast<size_t>(unit))->port.is_open();
}

bool UnitSimulator::plug_back(int unit, std::string *error)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Unit &u = *m_units.at(static_cast<size_t>(unit));
        // An unplug that was asked for but has not yet taken effect also counts as plugged.
        if (u.port.is_open() || u.unplug_requested) {
            if (error)
                *error = "the unit is plugged in";
            return false;
        }
        // The loop has forgotten the closed descriptors (it drops a unit from
        // its poll set once the unit is closed), so a new terminal is safe to
        // open from this thread.
        if (!u.port.open(error))
            return false;
        // Paced bytes still in flight from before the unplug are dropped, so they never reach the
        // new terminal.
        u.inbound.clear();
        u.outbound.clear();
        u.model->plug_back();
        // If the link cannot be made, the unit stays plugged on its new terminal but false is
        // returned. Waiters and the loop are still told, because the port did change.
        if (!u.link.empty() && !make_link(u, error)) {
            m_changed.notify_all();
            wake();
            return false;
        }
        m_changed.notify_all();
    }
    // Wakes the loop so it adds the new terminal to its poll set.
    wake();
    return true;
}

bool UnitSimulator::wait_unplugged(int unit, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const Unit &u = *m_units.at(static_cast<size_t>(unit));
    // True once the terminal is closed and no unplug is pending; false if timeout_ms passes first.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&u] { return !u.port.is_open() && !u.unplug_requested; });
}

bool UnitSimulator::set_link(int unit, const std::string &path, std::string *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Unit &u = *m_units.at(static_cast<size_t>(unit));
    // The old link is removed and anything at the new path is cleared. The link is made now only
    // if the unit is plugged; otherwise plug_back() makes it.
    if (!u.link.empty())
        ::unlink(u.link.c_str());
    u.link = path;
    ::unlink(path.c_str());
    // An unplugged unit returns true at once, without linking.
    return !u.port.is_open() || make_link(u, error);
}

// Made under a temporary name and renamed over the link, so the path never
// names a half-made link.
bool UnitSimulator::make_link(const Unit &u, std::string *error)
{
    // The name the link is built under before it is renamed to u.link; any leftover from an
    // earlier try is removed first.
    const std::string partial = u.link + ".partial";
    ::unlink(partial.c_str());
    // rename() replaces an existing u.link in one step; on either failure the partial link is
    // removed and errno's text goes into error.
    if (::symlink(u.port.path().c_str(), partial.c_str()) != 0 || ::rename(partial.c_str(), u.link.c_str()) != 0) {
        if (error)
            *error = "cannot link " + u.link + ": " + std::strerror(errno);
        ::unlink(partial.c_str());
        return false;
    }
    return true;
}

void UnitSimulator::clear_faults(int unit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_units.at(static_cast<size_t>(unit))->model->clear_faults();
}

std::vector<JournalEntry> UnitSimulator::journal(int unit) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_units.at(static_cast<size_t>(unit))->model->journal();
}

std::vector<WireSegment> UnitSimulator::wire_in(int unit) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_units.at(static_cast<size_t>(unit))->model->wire_in();
}

std::vector<WireSegment> UnitSimulator::wire_out(int unit) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_units.at(static_cast<size_t>(unit))->model->wire_out();
}

LineStats UnitSimulator::line_stats(int unit) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_units.at(static_cast<size_t>(unit))->stats;
}

bool UnitSimulator::wait_for(int unit, const std::function<bool(const UnitModel &)> &pred, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const UnitModel &model = *m_units.at(static_cast<size_t>(unit))->model;
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(model); });
}

void UnitSimulator::close_unit(Unit &u)
{
    // Does nothing if the port is already closed, so the loop, unplug() and the destructor can all
    // call it.
    if (!u.port.is_open())
        return;
    // The link goes first: once the terminal is closed its name may be
    // given to another unit's.
    if (!u.link.empty())
        ::unlink(u.link.c_str());
    // The model is told before the terminal goes away.
    u.model->unplug();
    u.port.close();
}

void UnitSimulator::trace_new(int index, Unit &u)
{
    const auto &journal = u.model->journal();
    if (m_trace) {
        // Reports only the entries since the last pass. traced moves forward even with no trace
        // set, so a trace set later does not replay old entries.
        for (size_t i = u.traced; i < journal.size(); ++i)
            m_trace(index, journal[i]);
    }
    u.traced = journal.size();
}

void UnitSimulator::service_unit(Unit &u, short revents, Clock::time_point now)
{
    // Line settings are read once and used both for the bytes read and for the answers taken
    // below.
    const LineSettings line = u.port.line_settings();
    // POLLERR and POLLHUP also lead to a read, so read_some() can report the failure and the unit
    // is closed.
    if (revents & (POLLIN | POLLERR | POLLHUP)) {
        std::vector<uint8_t> bytes;
        const long n = u.port.read_some(&bytes);
        if (n < 0) {
            close_unit(u);
            return;
        }
        if (n > 0) {
            const double seconds = line_seconds(bytes.size(), line.baud);
            u.stats.bytes_in += n;
            u.stats.line_seconds += seconds;
            if (m_paced) {
                // Judged by the settings in force as they were sent; the unit
                // has them once the last byte is through the line.
                u.rx_free = std::max(u.rx_free, now) + as_duration(seconds);
                u.inbound.push_back(InFlight{u.rx_free, std::move(bytes), line});
            } else {
                // Judge the bytes by the settings in force now, as a UART would.
                u.model->receive(bytes, line);
            }
        }
    }
    // Delivers in order every inbound piece whose time has come, each with the settings it was
    // sent at.
    while (!u.inbound.empty() && u.inbound.front().due <= now) {
        u.model->receive(u.inbound.front().bytes, u.inbound.front().line);
        u.inbound.pop_front();
    }
    // Answers are taken on every service, even without new input, so held output and replies to
    // earlier bytes keep flowing.
    take_answers(u, line, now);
    // Outbound pieces reach the terminal only once due, so the program sees them at line speed.
    while (!u.outbound.empty() && u.outbound.front().due <= now) {
        u.port.queue(u.outbound.front().bytes);
        u.outbound.pop_front();
    }
    // An unplugging unit still sends what it had queued first.
    if (!u.port.flush() || (u.model->unplug_requested() && u.outbound.empty()))
        close_unit(u);
}

void UnitSimulator::take_answers(Unit &u, const LineSettings &line, Clock::time_point now)
{
    // The current settings go to take_output(), which can hold back bytes meant for another speed.
    const std::vector<uint8_t> out = u.model->take_output(line);
    const long busy_us = u.model->take_busy_us();
    u.stats.chip_seconds += static_cast<double>(busy_us) / 1e6;
    // If the terminal reports no speed, the unit's own line speed times the answer instead.
    const int baud = line.baud > 0 ? line.baud : u.model->line_baud();
    u.stats.bytes_out += static_cast<long>(out.size());
    u.stats.line_seconds += line_seconds(out.size(), baud);
    if (!m_paced) {
        u.port.queue(out);
        return;
    }
    // Flash work delays the first piece: the line to the program stays busy until the chip time
    // has passed.
    if (busy_us > 0)
        u.tx_free = std::max(u.tx_free, now) + std::chrono::microseconds(busy_us);
    // The answer is cut into pieces of 16 bytes. For example, 40 bytes at 115200 baud make pieces
    // of 16, 16 and 8 bytes, each due about 1.39, 1.39 and 0.69 ms after the one before.
    for (size_t at = 0; at < out.size(); at += kPacedPieceBytes) {
        const size_t n = std::min(kPacedPieceBytes, out.size() - at);
        u.tx_free = std::max(u.tx_free, now) + as_duration(line_seconds(n, baud));
        u.outbound.push_back(InFlight{u.tx_free,
                                      std::vector<uint8_t>(out.begin() + static_cast<long>(at),
                                                           out.begin() + static_cast<long>(at + n)),
                                      line});
    }
}

UnitSimulator::Clock::time_point UnitSimulator::next_due() const
{
    Clock::time_point due = Clock::time_point::max();
    // Closed units are skipped; their queues are cleared only when they are plugged back.
    for (const auto &u : m_units) {
        if (!u->port.is_open())
            continue;
        if (!u->inbound.empty())
            due = std::min(due, u->inbound.front().due);
        if (!u->outbound.empty())
            due = std::min(due, u->outbound.front().due);
    }
    return due;
}

void UnitSimulator::loop()
{
    std::vector<pollfd> fds;
    std::vector<size_t> owners;  // index into m_units for each pollfd after the fixed ones
    for (;;) {
        int eof_fd = -1;
        bool held = false;
        Clock::time_point due = Clock::time_point::max();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = 0; i < m_units.size(); ++i) {
                Unit &u = *m_units[i];
                // Unplug requests are carried out here, on the loop thread, under the lock, before
                // the poll set is rebuilt.
                if (u.unplug_requested) {
                    u.unplug_requested = false;
                    close_unit(u);
                }
                trace_new(static_cast<int>(i), u);
            }
            // Notified on every pass, so wait_for() and wait_unplugged() check their predicates
            // again after any change.
            m_changed.notify_all();
            // Checked after the unplugs and traces, so those that were pending still take effect
            // before the loop ends.
            if (m_stop)
                break;
            fds.clear();
            owners.clear();
            // Fixed entries come first: the wake pipe at index 0, then stdin at index 1 when an
            // EOF descriptor is set.
            fds.push_back({m_wake[0], POLLIN, 0});
            eof_fd = m_eof_fd;
            if (eof_fd >= 0)
                fds.push_back({eof_fd, POLLIN, 0});
            for (size_t i = 0; i < m_units.size(); ++i) {
                const Unit &u = *m_units[i];
                if (!u.port.is_open())
                    continue;
                // POLLOUT is asked for only while bytes wait to be written; otherwise a writable
                // terminal would make poll() return at once on every pass.
                const short events = static_cast<short>(POLLIN | (u.port.has_pending() ? POLLOUT : 0));
                fds.push_back({u.port.master_fd(), events, 0});
                owners.push_back(i);
                // If any unit holds output for another speed, poll() times out every
                // kHeldOutputPollMs so the terminal's speed is checked again.
                held = held || u.model->has_held_output();
            }
            if (m_paced)
                due = next_due();
        }
        // Descriptors are closed only by this thread, so the set stays valid
        // while poll() blocks without the lock.
        if (wait_ready(&fds, held ? kHeldOutputPollMs : -1, due) < 0) {
            // A signal only restarts the pass; any other poll() error ends the loop, and m_running
            // is cleared below.
            if (errno == EINTR)
                continue;
            break;
        }
        // Reads until the non-blocking pipe is empty, so many wake-ups cost one pass.
        if (fds[0].revents & POLLIN) {
            char drain[kWakeDrainBytes];
            while (::read(m_wake[0], drain, sizeof(drain)) > 0) {
            }
        }
        size_t first_unit = 1;
        if (eof_fd >= 0) {
            first_unit = 2;
            // What is read is thrown away; end of file or a hard read error stops the loop after
            // this pass.
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[256];
                const ssize_t n = ::read(eof_fd, buf, sizeof(buf));
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                    m_stop = true;
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // One moment is used for all units in this pass, so their due checks agree.
        const Clock::time_point now = Clock::now();
        for (size_t k = first_unit; k < fds.size(); ++k) {
            // owners maps each poll entry after the fixed ones to its unit: poll entry k belongs
            // to m_units[owners[k - first_unit]].
            Unit &u = *m_units[owners[k - first_unit]];
            const bool paced_due = (!u.inbound.empty() && u.inbound.front().due <= now)
                                   || (!u.outbound.empty() && u.outbound.front().due <= now);
            // A unit is serviced on poll activity, on a paced piece coming due, or on held output,
            // which the 5 ms timeout keeps checking.
            if (fds[k].revents != 0 || paced_due || (u.port.is_open() && u.model->has_held_output()))
                service_unit(u, fds[k].revents, now);
        }
    }
    // Clears m_running so start() can run again, and wakes any waiters.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    m_changed.notify_all();
}

}  // namespace unitsim
