// The emulator's thread: one poll loop over every socket and the timers.

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "controller_impl.hpp"

namespace arvenn::emulator {

using namespace std::chrono_literals;

namespace {

// The first three are the fixed push intervals; the last is the tick period used until a positive
// output period is set.
constexpr auto kMonitoringInterval = 10ms;
constexpr auto kSlowInterval = 100ms;
constexpr auto kStateInterval = 1s;
constexpr auto kDefaultPeriod = std::chrono::nanoseconds(4'000'000);

}  // namespace

// options is declared before robot and so is initialised first; robot must read the member, as the
// parameter has been moved from. A joint count of 0 becomes 1, and 9 becomes 6.
Controller::Impl::Impl(Options o)
    : options(std::move(o)),
      robot(std::clamp(options.dof, 1, 6), options.initial_position, options.time_constant) {}

// Needs the mutex held. Lines are dropped when there is no log function, so the queue cannot grow
// unread and print_lines() may call options.log unchecked.
void Controller::Impl::note(std::string line) {
    if (options.log) lines.push_back(std::move(line));
}

// Returns with the mutex held again, but other threads may have changed the state meanwhile, so
// callers must not rely on what they read before.
void Controller::Impl::print_lines(std::unique_lock<std::mutex>& lock) {
    if (lines.empty()) return;
    std::vector<std::string> out;
    // Emptying the queue before unlocking ensures that no other thread prints the same lines.
    out.swap(lines);
    lock.unlock();
    for (const auto& l : out) options.log(l);
    lock.lock();
}

void Controller::Impl::wake() {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    // An eventfd takes an 8-byte value and adds it to its counter, so several wakes before the
    // next read merge into one.
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

// Cycles through 1 to 254: 0 gives 1, 253 gives 254, and 254 wraps to 1.
std::uint8_t Controller::Impl::fresh_id() {
    // 0 means "not yet assigned" and 0xFF "disconnected" to the client.
    last_id = static_cast<std::uint8_t>(last_id % 254 + 1);
    return last_id;
}

bool Controller::Impl::chance(double fraction) {
    // The two limits are settled without a draw, so they are exact and leave the random sequence
    // where it was.
    if (fraction <= 0) return false;
    if (fraction >= 1) return true;
    return std::uniform_real_distribution<double>(0.0, 1.0)(random) < fraction;
}

// Appends one received packet to the log and evicts the oldest until both limits hold. Each
// fragment is logged and counted as a packet of its own.
void Controller::Impl::record(Channel channel, const wire::Header& h, const std::uint8_t* payload,
                              const std::string& peer) {
    Packet p;
    p.sequence = next_sequence++;
    p.channel = channel;
    p.code = h.code;
    p.connection_id = h.connection_id;
    p.fragment_count = h.count;
    p.fragment_index = h.index;
    // h.length includes the header, so it must be at least kHeaderSize or the range would run
    // backwards.
    p.payload.assign(payload, payload + (h.length - wire::kHeaderSize));
    p.arrival = Clock::now();
    p.peer = peer;
    // Measured before the move, which takes the payload and peer text out of p.
    log_bytes += footprint(p);
    log.push_back(std::move(p));
    // The newest packet is always kept.
    while (log.size() > 1 && (log.size() > options.packet_log_limit || log_bytes > options.packet_log_bytes)) {
        log_bytes -= footprint(log.front());
        log.pop_front();
    }
    ++code_counts[h.code];
}

std::size_t Controller::Impl::footprint(const Packet& p) {
    // The heap blocks a packet holds, with a rough allowance for the allocator's own headers.
    constexpr std::size_t kBlockOverhead = 16;
    // A 100-byte payload capacity adds 116 bytes to the size of the Packet itself.
    std::size_t bytes = sizeof(Packet) + p.payload.capacity() + kBlockOverhead;
    // Short strings live inside the object and are already part of sizeof(Packet); only a longer
    // one owns a heap block.
    if (p.peer.capacity() > std::string().capacity()) bytes += p.peer.capacity() + 1 + kBlockOverhead;
    return bytes;
}

RobotView Controller::Impl::view() const {
    RobotView v;
    v.position = robot.measured_position();
    v.velocity = robot.velocity();
    v.target = robot.target();
    v.state = robot.state();
    v.control_mode = robot.control_mode();
    v.servos_on = robot.servos_on();
    return v;
}

std::chrono::nanoseconds Controller::Impl::period() const {
    // The period is in seconds: 0.002 gives 2,000,000 ns.
    if (output_period > 0) return std::chrono::nanoseconds(static_cast<long long>(output_period * 1e9));
    return kDefaultPeriod;
}

void Controller::Impl::on_timers(Clock::time_point now) {
    // A timer that fell far behind (a stalled machine) starts afresh instead of bursting.
    auto advance = [now](Clock::time_point& next, Clock::duration interval) {
        // Counting from the due time avoids drift: with a 10 ms interval, a timer due at 100 and
        // handled at 103 is next due at 110. Handled at 200, it fails the test below and moves to
        // 210.
        next += interval;
        if (next + 5 * interval < now) next = now + interval;
    };
    if (now >= next_tick) {
        // Uses the time really elapsed, so a late tick still moves the robot the right distance,
        // but caps it at 0.1 s so that a stall does not cause a jump.
        const double dt = std::min(std::chrono::duration<double>(now - last_tick).count(), 0.1);
        last_tick = now;
        if (robot.tick(dt)) report_state();
        if (realtime && now - realtime->last_heard > 10s) {
            // A client that has sent nothing, not even a heartbeat, for that long is gone.
            note("realtime: client " + realtime->peer + " silent for 10 s, forgotten");
            realtime.reset();
            // Cleared with the client so that the send below is skipped.
            streaming = false;
        }
        if (streaming) send_realtime_record();
        advance(next_tick, period());
    }
    if (servo_on_due && now >= *servo_on_due) {
        // Cleared before the checks, so a request that is refused is dropped and not retried on
        // each pass.
        servo_on_due.reset();
        // The state is read now because it may have changed since the servo-on was scheduled.
        const int s = robot.state();
        if (servo_on_allowed && (s == 3 || s == 10)) {
            robot.servo_on();
            note("robot: servos on");
            report_state();
        }
    }
    if (now >= next_monitoring) {
        push_monitoring();
        advance(next_monitoring, kMonitoringInterval);
    }
    if (now >= next_slow) {
        push_slow_records();
        advance(next_slow, kSlowInterval);
    }
    if (now >= next_state_report) {
        report_state();
        advance(next_state_report, kStateInterval);
    }
}

// Runs until a stop is requested. Each pass rebuilds the poll list, sleeps until the next
// deadline, runs the timers, serves the sockets and then removes closed sessions.
void Controller::Impl::loop() {
    std::unique_lock lock(mutex);
    const auto start = Clock::now();
    last_tick = start;
    next_tick = start + period();
    next_monitoring = start + kMonitoringInterval;
    next_slow = start + kSlowInterval;
    next_state_report = start + kStateInterval;
    std::vector<pollfd> fds;
    std::vector<Session*> owners;
    while (!stop_requested) {
        fds.clear();
        owners.clear();
        fds.push_back({wake_fd, POLLIN, 0});
        fds.push_back({listen_fd, POLLIN, 0});
        fds.push_back({udp_fd, POLLIN, 0});
        for (auto& s : sessions) {
            // Write readiness is asked for only while output is queued; an idle socket is nearly
            // always writable and would keep the poll from sleeping.
            fds.push_back({s->fd, static_cast<short>(POLLIN | (s->out.empty() ? 0 : POLLOUT)), 0});
            // The pointers stay valid if accepting clients grows the vector, because each session
            // has its own allocation.
            owners.push_back(s.get());
        }
        auto due = std::min({next_tick, next_monitoring, next_slow, next_state_report});
        if (servo_on_due) due = std::min(due, *servo_on_due);
        if (const auto handshake = next_handshake_deadline()) due = std::min(due, *handshake);
        // Printed before the wait is computed, so time spent in the log function shortens the
        // sleep. A wake sent meanwhile is not lost, as the eventfd stays readable.
        print_lines(lock);
        // An overdue deadline gives zero, and no sleep exceeds 100 ms.
        auto wait = std::clamp<Clock::duration>(due - Clock::now(), Clock::duration::zero(), 100ms);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        lock.unlock();
        const int ready = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
        lock.lock();
        if (stop_requested) break;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t n;
            // Resets the counter; left unread, it would make every later poll return at once.
            [[maybe_unused]] auto r = ::read(wake_fd, &n, sizeof n);
        }
        const auto now = Clock::now();
        on_timers(now);
        expire_handshakes(now);
        // On a timeout or an interrupted poll there are no events to serve, but the timers above
        // have still run.
        if (ready > 0) {
            if (fds[1].revents & POLLIN) accept_clients();
            if (fds[2].revents & POLLIN) read_datagrams();
            for (std::size_t i = 0; i < owners.size(); ++i) {
                Session& s = *owners[i];
                // Sessions start at slot 3, after the wake, TCP and UDP descriptors. Clients
                // accepted in this pass have no slot until the next one.
                const short ev = fds[3 + i].revents;
                if (!s.closing && (ev & (POLLIN | POLLHUP | POLLERR))) read_session(s);
                // closing is tested again because the read just above may have set it.
                if (!s.closing && (ev & POLLOUT)) flush_session(s);
            }
        }
        // Erasing waits until here so that the pointers in owners stay valid during the pass.
        for (auto it = sessions.begin(); it != sessions.end();) {
            if ((*it)->closing) {
                close_fd((*it)->fd);
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
        changed.notify_all();
    }
    // Connections end with the loop, while the packet log and counters are kept for reading after
    // stop().
    for (auto& s : sessions) close_fd(s->fd);
    sessions.clear();
    realtime.reset();
    streaming = false;
    print_lines(lock);
    changed.notify_all();
}

}  // namespace arvenn::emulator
