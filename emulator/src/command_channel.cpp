// The command and monitoring channel (TCP 12345): handshake, version query, monitoring pushes,
// sentence-wrapped safety commands, plain control commands, I/O and Modbus.

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "byte_order.hpp"
#include "controller_impl.hpp"
#include "handshake.hpp"
#include "sentence.hpp"

namespace arvenn::emulator {

namespace {

// Compared with the whole session list, so a connection already marked as closing still takes a
// slot until it leaves the list.
constexpr std::size_t kMaxSessions = 8;
constexpr std::size_t kMaxBacklog = 1 << 20;  // bytes queued for a client that does not read

// Command codes served here.
constexpr std::uint16_t kHandshake = 1001, kHandshakeReply = 1;
constexpr std::uint16_t kMoveStop = 1201, kResetSafeStop = 1111, kSetRobotSystem = 1132,
                        kRobotSystemReply = 77, kServoOff = 1163;
constexpr std::uint16_t kGpioOutput = 1603, kGpioAnalogType = 1604, kModbusOutput = 1608,
                        kModbusReply = 244;
constexpr std::uint16_t kResetSafeOff = 1713, kSafetyMode = 1714, kToolSelect = 1720, kPayload = 1740;
constexpr std::uint16_t kVersionQuery = 1810, kTransferControl = 1812;
constexpr std::uint16_t kSafetyStop = 245;

// Stops at the first zero byte or at max, whichever comes first, so a field filled to its last
// byte needs no terminator. A 32-byte field holding "grip" and then zeros gives four characters.
std::string text_field(const std::uint8_t* p, std::size_t max) {
    std::size_t n = 0;
    while (n < max && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

// Takes in every pending connection in one call and returns on the first accept4 failure, whatever
// the error. The listening socket has to be non-blocking, or the last call would wait for another
// client.
void Controller::Impl::accept_clients() {
    for (;;) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        const std::string peer = peer_text(a);
        // The connection is accepted before it is refused, since that is what removes it from the
        // queue; the loop then goes on to the next one.
        if (sessions.size() >= kMaxSessions) {
            note("command: refused " + peer + ", too many connections");
            ::close(fd);
            continue;
        }
        // Replies here are small, and without this option the kernel may hold one back until
        // earlier data is acknowledged.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        adopt_client(fd, a);
    }
}

// Registers a connected descriptor as a session that has not passed the handshake. The session
// lives on the heap, so the returned reference stays good when the list grows. Address and port
// are kept as seen on the socket, the port in host order, because the handshake is checked against
// them. The connection limit is the caller's business.
Controller::Impl::Session& Controller::Impl::adopt_client(int fd, const sockaddr_in& a) {
    auto s = std::make_unique<Session>();
    s->fd = fd;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    s->address = text;
    s->port = ntohs(a.sin_port);
    s->peer = peer_text(a);
    s->accepted = Clock::now();
    note("command: connection from " + s->peer);
    sessions.push_back(std::move(s));
    return *sessions.back();
}

// Closing only marks a session, so the list does not change under this loop. The limit is
// inclusive: with 3000 ms, a client accepted at 0 survives at 2999 and is closed at 3000.
void Controller::Impl::expire_handshakes(Clock::time_point now) {
    for (auto& s : sessions)
        if (!s->identified && !s->closing && now - s->accepted >= options.handshake_timeout)
            close_session(*s, "sent no handshake within " + std::to_string(options.handshake_timeout.count()) +
                                  " ms; connection closed");
}

// Gives the earliest time at which expire_handshakes would have something to do, or nothing when
// no session is waiting. Both must select sessions by the same condition, or a wake-up at this
// time would find nothing to close.
std::optional<Clock::time_point> Controller::Impl::next_handshake_deadline() const {
    std::optional<Clock::time_point> due;
    for (const auto& s : sessions)
        if (!s->identified && !s->closing) {
            const auto at = s->accepted + options.handshake_timeout;
            if (!due || at < *due) due = at;
        }
    return due;
}

// The first reason is the one logged; later calls do nothing. The descriptor stays open here, so
// its number cannot be reused while the session still refers to it.
void Controller::Impl::close_session(Session& s, const std::string& why) {
    if (s.closing) return;
    s.closing = true;
    ::shutdown(s.fd, SHUT_RDWR);  // the loop closes the descriptor
    note("command: " + s.peer + " " + why);
}

// Reads until the socket has no more data. TCP keeps no packet boundaries, so bytes collect in
// s.in, whole packets are handled, and an incomplete tail waits for the next read.
void Controller::Impl::read_session(Session& s) {
    std::uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return close_session(s, "closed the connection");
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR) continue;
            return close_session(s, std::string("failed: ") + std::strerror(errno));
        }
        s.in.insert(s.in.end(), buffer, buffer + n);
        std::size_t used = 0;
        // An offset is advanced and the buffer erased once afterwards, rather than once per
        // packet. With 100 bytes holding packets of 40 and 50, used ends at 90 and 10 bytes stay.
        // The closing flag is tested each round because handling a packet can close the session.
        while (!s.closing && s.in.size() - used >= wire::kHeaderSize) {
            const wire::Header h = wire::read_header(s.in.data() + used);
            // This has to come before the length is used: the advance of the offset and the
            // payload size computed in handle_command_packet both rely on it.
            if (!wire::length_valid(h.length)) {
                // Past a length that no packet can have, the stream cannot be followed.
                ++counters.bad_frames;
                s.in.clear();
                return close_session(s, "sent a packet length of " + std::to_string(h.length));
            }
            if (s.in.size() - used < h.length) break;
            handle_command_packet(s, h, s.in.data() + used + wire::kHeaderSize);
            used += h.length;
        }
        if (s.closing) return;
        s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(used));
    }
}

// Logging comes first, so refused packets are still visible to tests. Turn and connection id are
// judged once per completed message, on the header of the packet that completed it. Before the
// handshake the id must be 0; afterwards it must be the assigned one.
void Controller::Impl::handle_command_packet(Session& s, const wire::Header& h, const std::uint8_t* payload) {
    record(Channel::Command, h, payload, s.peer);
    if (h.reserved != 0) {
        ++counters.bad_frames;
        return;
    }
    std::vector<std::uint8_t> message;
    switch (s.joiner.feed(h, payload, h.length - wire::kHeaderSize, message)) {
        case wire::Reassembler::Status::Bad:
            ++counters.bad_frames;
            return;
        case wire::Reassembler::Status::Partial:
            return;
        case wire::Reassembler::Status::Complete:
            break;
    }
    if (!s.identified) {
        if (h.code != kHandshake) {
            ++counters.out_of_turn;
            return;
        }
        if (h.connection_id != 0) {
            ++counters.wrong_connection_id;
            return;
        }
    } else if (h.code == kHandshake) {
        ++counters.out_of_turn;
        return;
    } else if (h.connection_id != s.id) {
        ++counters.wrong_connection_id;
        return;
    }
    if (options.verbose)
        note("command: " + s.peer + " sent " + std::to_string(h.code) + " (" + std::to_string(message.size()) +
             " bytes)");
    handle_command(s, h.code, message);
}

// Returns true whenever the code belongs to this family, even if the message was refused, so that
// handle_command does not go on to treat it as a plain command. An accepted sentence is answered
// with an empty packet of the same code; a bad sentence or a value out of range gets no answer.
bool Controller::Impl::handle_sentence(Session& s, std::uint16_t code, const std::vector<std::uint8_t>& m) {
    std::size_t size = 0;
    switch (code) {
        case kResetSafeOff: size = 1; break;
        case kSafetyMode: size = 2; break;
        case kToolSelect: size = 32; break;
        case kPayload: size = 60; break;
        default: return false;
    }
    auto payload = wire::open_sentence(code, m.data(), m.size(), size);
    if (!payload) {
        ++counters.bad_sentences;
        note("command: bad sentence of code " + std::to_string(code) + " from " + s.peer);
        return true;
    }
    // Tested after the sentence was opened, so malformed ones are still counted, and before the
    // switch, so nothing is applied.
    if (safety_stop_on_sentences) {
        note("command: sentence " + std::to_string(code) + " answered with a safety stop");
        send_command(s, kSafetyStop, nullptr, 0);
        return true;
    }
    const std::uint8_t* p = payload->data();
    switch (code) {
        case kResetSafeOff: {
            if (p[0] != 1) {
                ++counters.bad_payloads;
                return true;
            }
            const int state = robot.state();
            // Only a due time is set. A repeated command does not push it back: with a delay of
            // 100 ms, commands at 0 and 60 ms still give 100 ms. The acknowledgement below goes
            // out at once, whether or not anything was scheduled.
            if ((state == 3 || state == 10) && servo_on_allowed && !servo_on_due)
                servo_on_due = Clock::now() + options.servo_on_delay;
            break;
        }
        case kSafetyMode:
            // Both bytes are checked before either is stored, so a refused message leaves the
            // previous mode and event together.
            if (p[0] > 6 || p[1] > 3) {
                ++counters.bad_payloads;
                return true;
            }
            safety_mode = p[0];
            safety_event = p[1];
            note("command: safety mode " + std::to_string(p[0]) + ", event " + std::to_string(p[1]));
            break;
        case kToolSelect:
            tool_name = text_field(p, 32);
            note("command: tool \"" + tool_name + "\"");
            break;
        case kPayload:
            std::memcpy(payload_record.data(), p, payload_record.size());
            note("command: payload configured");
            break;
    }
    send_command(s, code, nullptr, 0);
    return true;
}

// Expects exactly 8 bytes, checked by handle_command: four selector bytes, then a float. The
// output is written into the record that reports it, so the next push carries it. For example 0,
// 1, 0, 3 with value 1.0 sets the fourth digital output of the control box. Each index is checked
// before it is used as an offset.
void Controller::Impl::handle_gpio_output(const std::vector<std::uint8_t>& m) {
    const std::uint8_t location = m[0], kind = m[1], signal = m[2], index = m[3];
    const float value = wire::get_f32(m.data() + 4);
    // Without the finiteness test a NaN would switch a digital output on, because NaN compares
    // unequal to zero.
    bool ok = location <= 1 && kind == 1 && signal <= 1 && std::isfinite(value);
    if (ok && location == 0 && signal == 0) {
        ok = index < records::kDigitalChannels;
        if (ok) control_box_io[records::kDigitalOutputAt + index] = value != 0.0f;
    } else if (ok && location == 0 && signal == 1) {
        ok = index < records::kAnalogOutputs;
        if (ok) wire::put_f32(control_box_io.data() + records::kAnalogOutputAt + 4 * index, value);
    } else if (ok && location == 1 && signal == 0) {
        ok = index < records::kToolChannels;
        if (ok) monitoring[records::kToolOutputAt + index] = value != 0.0f;
    } else {
        ok = false;  // the flange has no analog output
    }
    if (!ok) ++counters.bad_payloads;
}

// The first switch fixes the payload size of each plain command, which lets the second index the
// message without further checks. A new command needs an entry in both.
void Controller::Impl::handle_command(Session& s, std::uint16_t code, const std::vector<std::uint8_t>& m) {
    if (handle_sentence(s, code, m)) return;
    // Plain commands: each has one payload size.
    std::size_t size = 0;
    switch (code) {
        case kHandshake: size = wire::kHandshakeSize; break;
        case kVersionQuery: size = 0; break;
        case kMoveStop:
        case kResetSafeStop:
        case kSetRobotSystem:
        case kServoOff:
        case kTransferControl: size = 1; break;
        case kGpioOutput: size = 8; break;
        case kGpioAnalogType: size = 3; break;
        case kModbusOutput: size = 34; break;
        default:
            ++counters.unknown_codes;
            return;
    }
    if (m.size() != size) {
        // A handshake of the wrong size ends the connection; any other command of the wrong size
        // is only counted.
        if (code == kHandshake) {
            ++counters.bad_handshakes;
            return close_session(s, "sent a handshake of " + std::to_string(m.size()) + " bytes");
        }
        ++counters.bad_payloads;
        return;
    }
    switch (code) {
        case kHandshake: {
            if (!wire::handshake_valid(m.data(), m.size(), s.address, s.port)) {
                ++counters.bad_handshakes;
                return close_session(s, "failed the handshake");
            }
            // Placed after the validity check, so an injected refusal is not counted as a bad
            // handshake.
            if (refuse_handshake) return close_session(s, "refused (handshake refusal injected)");
            // Both fields must be set before the replies: the id goes into each packet header, and
            // broadcasts reach identified sessions only. The client gets its id first, then the
            // current robot state.
            s.identified = true;
            s.id = fresh_id();
            note("command: " + s.peer + " passed the handshake, connection id " + std::to_string(s.id));
            send_command(s, kHandshakeReply, &s.id, 1);
            const std::uint8_t state = static_cast<std::uint8_t>(robot.state());
            send_command(s, records::kRobotState, &state, 1);
            break;
        }
        case kVersionQuery:
            send_command(s, records::kVersion, records::version(options.version_texts));
            break;
        case kMoveStop: {
            // The robot holds; the client waits for a state report other than "moving".
            if (robot.can_move()) {
                robot.hold();
                robot.set_state(1);
            }
            note("command: motion stop, type " + std::to_string(m[0]));
            // Sent even when the robot could not move and its state was left alone, since the
            // client waits for a report.
            report_state();
            break;
        }
        case kResetSafeStop: {
            const int state = robot.state();
            // In any other state the command changes nothing, but the report still follows.
            if (state == 5 || state == 8 || state == 9) robot.set_state(1);
            report_state();
            break;
        }
        case kServoOff:
            robot.servo_off();
            // Cancels a pending switch-on, which would otherwise undo this command: reset at 0 ms,
            // servo off at 50 ms, servos due at 100 ms.
            servo_on_due.reset();
            note("command: servo off");
            report_state();
            break;
        case kSetRobotSystem:
            robot_system = m[0];
            send_command(s, kRobotSystemReply, &robot_system, 1);
            break;
        case kTransferControl:
            note("command: control authority " + std::to_string(m[0]));
            break;
        case kGpioOutput:
            handle_gpio_output(m);
            break;
        case kGpioAnalogType:
            if (m[0] > 1 || m[1] >= records::kDigitalChannels || m[2] > 1) {
                ++counters.bad_payloads;
                return;
            }
            // Keyed by direction and channel, so a later setting replaces the earlier one.
            analog_modes[{m[0], m[1]}] = m[2];
            break;
        case kModbusOutput: {
            const std::string name = text_field(m.data(), records::kModbusNameSize);
            // Stays 0 when no register has the name; nothing is stored then and the client still
            // gets a reply.
            std::uint8_t found = 0;
            for (auto& r : modbus)
                if (r.first == name) {
                    r.second = wire::get_u16(m.data() + records::kModbusNameSize);
                    found = 1;
                    break;
                }
            send_command(s, kModbusReply, &found, 1);
            break;
        }
    }
}

// Queues a message and tries to send it at once. Messages suppressed by silence or by the
// monitoring hold are dropped, not kept for later; the hold also covers the state reports that
// follow commands.
void Controller::Impl::send_command(Session& s, std::uint16_t code, const std::uint8_t* data, std::size_t size) {
    if (s.closing || silent_command) return;
    if (monitoring_held && (code == records::kMonitoring || code == records::kRobotState ||
                            code == records::kControlBoxIo || code == records::kModbusList ||
                            code == records::kMonitoringEx || code == records::kControlBoxIoEx))
        return;
    wire::append_message(s.out, code, s.id, data, size);
    // Tested after appending, so a backlog of exactly 1,048,576 bytes is still accepted and one
    // byte more closes the connection.
    if (s.out.size() > kMaxBacklog) {
        ++counters.overflows;
        s.out.clear();
        return close_session(s, "stopped reading; connection closed");
    }
    flush_session(s);
}

// A failed send only marks its session as closing, so the loop can carry on to the other clients.
void Controller::Impl::broadcast(std::uint16_t code, const std::uint8_t* data, std::size_t size) {
    for (auto& s : sessions)
        if (s->identified) send_command(*s, code, data, size);
}

// The log line appears only when the state differs from the last one reported, while the packet
// goes out on every call.
void Controller::Impl::report_state() {
    const std::uint8_t state = static_cast<std::uint8_t>(robot.state());
    if (state != reported_state) {
        note("robot: state " + std::to_string(state));
        reported_state = state;
    }
    broadcast(records::kRobotState, &state, 1);
}

// Only position and velocity are refreshed here; the rest of the record, tool outputs included,
// goes out as last written.
void Controller::Impl::push_monitoring() {
    const RobotView v = view();
    records::put_joints(monitoring.data() + records::kPositionAt, v.position);
    records::put_joints(monitoring.data() + records::kVelocityAt, v.velocity);
    broadcast(records::kMonitoring, monitoring.data(), monitoring.size());
}

void Controller::Impl::push_slow_records() {
    broadcast(records::kControlBoxIo, control_box_io.data(), control_box_io.size());
    // Built anew for each push, so values written by clients since the last one are included.
    const auto list = records::modbus_list(modbus);
    broadcast(records::kModbusList, list.data(), list.size());
    broadcast(records::kMonitoringEx, monitoring_ex.data(), monitoring_ex.size());
    broadcast(records::kControlBoxIoEx, control_box_io_ex.data(), control_box_io_ex.size());
}

// Sends what the socket takes and keeps the rest in order: if 600 of 1000 bytes are accepted, the
// other 400 move to the front for the next flush. MSG_NOSIGNAL turns a write to a closed peer into
// an error instead of a signal that by default ends the process.
void Controller::Impl::flush_session(Session& s) {
    std::size_t sent = 0;
    while (sent < s.out.size()) {
        const ssize_t n = ::send(s.fd, s.out.data() + sent, s.out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        s.out.clear();
        return close_session(s, std::string("send failed: ") + std::strerror(errno));
    }
    s.out.erase(s.out.begin(), s.out.begin() + static_cast<std::ptrdiff_t>(sent));
}

}  // namespace arvenn::emulator
