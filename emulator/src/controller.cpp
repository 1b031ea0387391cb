#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

#include "byte_order.hpp"
#include "controller_impl.hpp"

namespace arvenn::emulator {

using namespace std::chrono_literals;

namespace {

// Returns a bound, non-blocking, close-on-exec socket that the caller must close, or throws with
// the descriptor already released.
int open_socket(int type, const std::string& address, std::uint16_t port) {
    // Only the listener may rebind past connections in TIME_WAIT; on UDP the option would let a
    // second emulator share the port unnoticed.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (type == SOCK_DGRAM) {
        const int size = 1 << 20;  // room for bursts while the loop is busy
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // A datagram socket is ready once bound; the stream socket must also listen, and either
    // failure ends in the same cleanup.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
        // The text is taken before close(), which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + why);
    }
    return fd;
}

}  // namespace

std::string peer_text(const sockaddr_in& a) {
    // INET_ADDRSTRLEN has room for the longest dotted address and its terminator, so the
    // conversion cannot be cut short.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}


Controller::Controller(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The thread uses Impl, so it has to be joined before the unique_ptr frees it.
Controller::~Controller() { stop(); }

// Opens all three descriptors into locals first and stores them in Impl only when every one
// exists, so a failed open leaves the controller stopped and a later start() can try again.
void Controller::start(const std::string& address) {
    // The lifecycle mutex is taken before the state mutex here and in stop(); keeping that order
    // prevents a deadlock between the two.
    std::lock_guard serial(impl_->lifecycle);
    std::unique_lock lock(impl_->mutex);
    if (impl_->running) throw std::runtime_error("the emulator is already running");
    int tcp = open_socket(SOCK_STREAM, address, kCommandPort);
    int udp = -1;
    try {
        udp = open_socket(SOCK_DGRAM, address, kRealtimePort);
    } catch (...) {
        // The destructor of an int closes nothing, so the TCP socket must be released by hand
        // before the error travels on.
        close_fd(tcp);
        throw;
    }
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        close_fd(tcp);
        close_fd(udp);
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
    impl_->listen_fd = tcp;
    impl_->udp_fd = udp;
    impl_->wake_fd = wake;
    impl_->bound_address = address;
    // Clears the request left by an earlier stop(); otherwise the new loop would exit before its
    // first poll.
    impl_->stop_requested = false;
    impl_->running = true;
    // This only queues the line; the loop prints it on its first pass, once the mutex is free.
    impl_->note("emulator: listening on " + address + " (tcp 12345, udp 12347), " +
                std::to_string(std::clamp(impl_->options.dof, 1, 6)) + " joints");
    // The new thread blocks on the mutex at the top of loop() until this method returns, so it
    // sees the state fully set.
    impl_->thread = std::thread([this] { impl_->loop(); });
}

// Tries start() on successive addresses of the inclusive range, beginning at a random place and
// wrapping round, and returns the first that binds. Processes sharing a range thus tend to begin
// at different addresses.
std::string Controller::start_in_range(const std::string& first, const std::string& last) {
    in_addr a{}, b{};
    if (inet_pton(AF_INET, first.c_str(), &a) != 1 || inet_pton(AF_INET, last.c_str(), &b) != 1 ||
        ntohl(a.s_addr) > ntohl(b.s_addr))
        throw std::runtime_error("not an IPv4 range: " + first + " to " + last);
    // Host byte order makes the addresses plain numbers that can be compared and added to.
    const std::uint32_t low = ntohl(a.s_addr);
    // The 64-bit type matters for the full IPv4 range, whose size of 2^32 would wrap to 0 in 32
    // bits and break the modulo below.
    const std::uint64_t size = static_cast<std::uint64_t>(ntohl(b.s_addr)) - low + 1;
    std::uint64_t offset = std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()) * 2654435761u;
    std::string last_error;
    // At most 512 addresses are tried, so a large range cannot keep the caller here for billions
    // of attempts.
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(size, 512); ++i) {
        in_addr candidate{};
        candidate.s_addr = htonl(static_cast<std::uint32_t>(low + (offset + i) % size));
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &candidate, text, sizeof text);
        try {
            start(text);
            return text;
        } catch (const std::runtime_error& e) {
            last_error = e.what();
            // A controller that is already running would fail the same way at every address, so
            // the search ends at once.
            if (running()) throw;
        }
    }
    throw std::runtime_error("no free address from " + first + " to " + last + ": " + last_error);
}

// May be called repeatedly: without a running loop it returns early. The lifecycle mutex is held
// throughout, so no start() can slip in before the descriptors are closed.
void Controller::stop() {
    std::lock_guard serial(impl_->lifecycle);
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->running) return;
        impl_->stop_requested = true;
        // Without the wake the loop would notice the request only when its poll timed out.
        impl_->wake();
    }
    // The state mutex must be free here, because the loop has to take it again after polling
    // before it can see the request and leave.
    if (impl_->thread.joinable()) impl_->thread.join();
    std::lock_guard lock(impl_->mutex);
    // Closed only after the join, so the loop never polls a descriptor number that the system has
    // since given to something else.
    close_fd(impl_->listen_fd);
    close_fd(impl_->udp_fd);
    close_fd(impl_->wake_fd);
    impl_->running = false;
}

bool Controller::running() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->running;
}

// The address stays readable after stop(), which does not clear it.
std::string Controller::address() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->bound_address;
}

// Returns copies in arrival order; packets already evicted by the log limits are absent.
std::vector<Packet> Controller::packets() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->log.begin(), impl_->log.end()};
}

std::vector<Packet> Controller::packets(std::uint16_t code) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Packet> out;
    for (const auto& p : impl_->log)
        if (p.code == code) out.push_back(p);
    return out;
}

// Reads the running tally rather than the log, so evicted packets still count until clear().
std::size_t Controller::count(std::uint16_t code) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->code_counts.find(code);
    return it == impl_->code_counts.end() ? 0 : it->second;
}

Counters Controller::counters() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->counters;
}

void Controller::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
    // Has to be zeroed together with the log, or record() would evict new packets on account of
    // bytes no longer held.
    impl_->log_bytes = 0;
    // next_sequence is left alone, so sequence numbers keep rising and a wait_for_next() in
    // progress stays correct.
    impl_->code_counts.clear();
    impl_->counters = {};
}

// Returns the oldest matching packet in the log, including one that arrived before the call, or
// nothing on timeout.
std::optional<Packet> Controller::wait_for(std::uint16_t code, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    std::optional<Packet> found;
    impl_->changed.wait_for(lock, timeout, [&] {
        for (const auto& p : impl_->log)
            if (p.code == code) {
                // Copied while the mutex is held, since the log entry may be evicted as soon as it
                // is released.
                found = p;
                return true;
            }
        return false;
    });
    return found;
}

// Ignores what is already logged and waits for a packet recorded after the call began.
std::optional<Packet> Controller::wait_for_next(std::uint16_t code, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    const std::uint64_t after = impl_->next_sequence;
    std::optional<Packet> found;
    impl_->changed.wait_for(lock, timeout, [&] {
        // The log is in sequence order, so walking back from the newest can stop at the first old
        // packet. If the call began at sequence 10 and packets 10 and 12 match, found is set to 12
        // and then to 10.
        for (auto it = impl_->log.rbegin(); it != impl_->log.rend() && it->sequence >= after; ++it)
            if (it->code == code) found = *it;  // keeps the earliest
        return found.has_value();
    });
    return found;
}

// Counts from the last clear(), not from the start of the call, and is not affected by eviction
// from the log.
bool Controller::wait_for_count(std::uint16_t code, std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        auto it = impl_->code_counts.find(code);
        return it != impl_->code_counts.end() && it->second >= n;
    });
}

bool Controller::wait_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
    const auto until = Clock::now() + timeout;
    for (;;) {
        // Runs without the mutex, so the predicate may call methods of this class that lock it. It
        // is tested before the deadline, so a zero timeout still gives it one chance.
        if (predicate()) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
}

RobotView Controller::robot() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->view();
}

bool Controller::wait_for_robot_state(int state, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Tests only the current state, so one that is entered and left between two checks can be
    // missed.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->robot.state() == state; });
}

std::size_t Controller::command_connections() const {
    std::lock_guard lock(impl_->mutex);
    // A client counts only after its handshake and until it is marked for closing, so this can be
    // lower than the number of open sockets.
    return static_cast<std::size_t>(std::count_if(impl_->sessions.begin(), impl_->sessions.end(),
                                                  [](const auto& s) { return s->identified && !s->closing; }));
}

bool Controller::realtime_connected() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->realtime.has_value();
}

bool Controller::streaming() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->streaming;
}

float Controller::input_period() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->input_period;
}

float Controller::output_period() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->output_period;
}

std::int32_t Controller::input_loss_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->loss_count;
}

int Controller::safety_mode() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->safety_mode;
}

int Controller::safety_event() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->safety_event;
}

std::string Controller::tool_name() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tool_name;
}

std::array<std::uint8_t, 60> Controller::payload_record() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->payload_record;
}

std::uint8_t Controller::robot_system() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->robot_system;
}

void Controller::set_position(const Joints& degrees) {
    std::lock_guard lock(impl_->mutex);
    impl_->robot.teleport(degrees);
}

void Controller::set_digital_input(int index, bool value) {
    std::lock_guard lock(impl_->mutex);
    // An index out of range is ignored, which keeps the write inside its part of the record.
    if (index >= 0 && index < static_cast<int>(records::kDigitalChannels))
        impl_->control_box_io[records::kDigitalInputAt + index] = value ? 1 : 0;
}

void Controller::set_analog_input(int index, float value) {
    std::lock_guard lock(impl_->mutex);
    if (index >= 0 && index < static_cast<int>(records::kAnalogInputs))
        wire::put_f32(impl_->control_box_io.data() + records::kAnalogInputAt + 4 * index, value);
}

void Controller::set_tool_digital_input(int index, bool value) {
    std::lock_guard lock(impl_->mutex);
    if (index >= 0 && index < static_cast<int>(records::kToolChannels))
        impl_->monitoring[records::kToolInputAt + index] = value ? 1 : 0;
}

void Controller::set_tool_analog_input(int index, float value) {
    std::lock_guard lock(impl_->mutex);
    if (index >= 0 && index < static_cast<int>(records::kToolAnalogInputs))
        wire::put_f32(impl_->monitoring_ex.data() + records::kToolAnalogInputAt + 4 * index, value);
}

bool Controller::digital_output(int index) const {
    std::lock_guard lock(impl_->mutex);
    // The range test comes first and short-circuits, so a bad index reads as false without
    // touching the record.
    return index >= 0 && index < static_cast<int>(records::kDigitalChannels) &&
           impl_->control_box_io[records::kDigitalOutputAt + index] != 0;
}

float Controller::analog_output(int index) const {
    std::lock_guard lock(impl_->mutex);
    if (index < 0 || index >= static_cast<int>(records::kAnalogOutputs)) return 0.0f;
    return wire::get_f32(impl_->control_box_io.data() + records::kAnalogOutputAt + 4 * index);
}

bool Controller::tool_digital_output(int index) const {
    std::lock_guard lock(impl_->mutex);
    return index >= 0 && index < static_cast<int>(records::kToolChannels) &&
           impl_->monitoring[records::kToolOutputAt + index] != 0;
}

std::optional<int> Controller::analog_mode(int direction, int channel) const {
    std::lock_guard lock(impl_->mutex);
    // find() leaves the map unchanged on a miss, so a pair never set yields no value instead of a
    // made-up 0.
    auto it = impl_->analog_modes.find({direction, channel});
    if (it == impl_->analog_modes.end()) return std::nullopt;
    return it->second;
}

// Adds a register or updates the one of that name; false means the name is empty or too long, or
// the table is full.
bool Controller::add_modbus_register(const std::string& name, std::uint16_t value) {
    std::lock_guard lock(impl_->mutex);
    if (name.empty() || name.size() > records::kModbusNameSize) return false;
    // Searched before the capacity test so that an existing register can still be updated in a
    // full table.
    for (auto& r : impl_->modbus)
        if (r.first == name) {
            r.second = value;
            return true;
        }
    if (impl_->modbus.size() >= records::kModbusEntries) return false;
    impl_->modbus.emplace_back(name, value);
    return true;
}

std::optional<std::uint16_t> Controller::modbus_value(const std::string& name) const {
    std::lock_guard lock(impl_->mutex);
    for (const auto& r : impl_->modbus)
        if (r.first == name) return r.second;
    return std::nullopt;
}

void Controller::set_robot_state(int state) {
    std::unique_lock lock(impl_->mutex);
    // Only the low byte is kept, so 259 becomes 3 and -1 becomes 255.
    impl_->robot.set_state(state & 0xFF);
    // Cancels a pending servo-on, which could otherwise replace the forced state when its time
    // came.
    impl_->servo_on_due.reset();
    impl_->note("robot: state set to " + std::to_string(state & 0xFF));
    impl_->report_state();
    // The loop may be asleep in its poll, so waiters are told here instead of after its next pass.
    impl_->changed.notify_all();
    impl_->print_lines(lock);
}

bool Controller::send_alarm(std::uint32_t index) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->realtime) return false;
    impl_->note("realtime: alarm " + std::to_string(index));
    const bool sent = impl_->send_datagram(impl_->realtime->address, impl_->realtime->id, records::kAlarm,
                                           records::alarm(index));
    impl_->print_lines(lock);
    return sent;
}

void Controller::set_silent(Channel channel, bool silent) {
    std::lock_guard lock(impl_->mutex);
    (channel == Channel::Command ? impl_->silent_command : impl_->silent_realtime) = silent;
}

void Controller::close_command_connections() {
    std::unique_lock lock(impl_->mutex);
    // All sessions are visited before print_lines() gives up the mutex, since the loop may erase
    // entries as soon as it gets it.
    for (auto& s : impl_->sessions) impl_->close_session(*s, "closed by the emulator");
    // Brings the loop out of its poll so that it removes the closing sessions promptly.
    impl_->wake();
    impl_->print_lines(lock);
}

void Controller::set_refuse_handshake(bool refuse) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse_handshake = refuse;
}

void Controller::set_servo_on_allowed(bool allowed) {
    std::lock_guard lock(impl_->mutex);
    // Consulted when a pending servo-on falls due, so a change made before that moment still takes
    // effect.
    impl_->servo_on_allowed = allowed;
}

void Controller::set_following_error(double degrees) {
    std::lock_guard lock(impl_->mutex);
    impl_->robot.set_following_error(degrees);
}

void Controller::set_drop_fraction(double outgoing, double incoming) {
    std::lock_guard lock(impl_->mutex);
    // Clamped to a probability: 1.5 is stored as 1, and a negative value as 0.
    impl_->drop_outgoing = std::clamp(outgoing, 0.0, 1.0);
    impl_->drop_incoming = std::clamp(incoming, 0.0, 1.0);
}

void Controller::drop_next(Direction direction, std::uint16_t code, unsigned count, std::uint16_t acknowledged) {
    if (count == 0) return;
    std::lock_guard lock(impl_->mutex);
    impl_->drop_rules.push_back({direction, code, code == 201 ? acknowledged : std::uint16_t{0}, count});
}

void Controller::set_monitoring_held(bool held) {
    std::lock_guard lock(impl_->mutex);
    impl_->monitoring_held = held;
}

bool Controller::Impl::drop_by_rule(Direction direction, std::uint16_t code, const std::uint8_t* payload,
                                    std::size_t size) {
    for (auto rule = drop_rules.begin(); rule != drop_rules.end(); ++rule) {
        if (rule->direction != direction || rule->code != code) continue;
        if (rule->acknowledged != 0 &&
            (size < 2 || static_cast<std::uint16_t>(payload[0] | payload[1] << 8) != rule->acknowledged))
            continue;
        if (--rule->left == 0) drop_rules.erase(rule);
        return true;
    }
    return false;
}

void Controller::set_safety_stop_on_sentences(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->safety_stop_on_sentences = on;
}

bool Controller::inject(Channel channel, std::uint16_t code, const std::vector<std::uint8_t>& payload) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->running || payload.size() > 255 * wire::kMaxPayload) return false;
    bool sent = false;
    if (channel == Channel::Command) {
        // What a test injects goes out also while the monitoring records are held.
        const bool held = std::exchange(impl_->monitoring_held, false);
        for (auto& s : impl_->sessions)
            if (s->identified && !s->closing) {
                impl_->send_command(*s, code, payload.data(), payload.size());
                sent = true;
            }
        impl_->monitoring_held = held;
    } else if (impl_->realtime && payload.size() <= wire::kMaxPayload) {  // one datagram, one packet
        sent = impl_->send_datagram(impl_->realtime->address, impl_->realtime->id, code, payload);
    }
    impl_->print_lines(lock);
    return sent;
}

}  // namespace arvenn::emulator
