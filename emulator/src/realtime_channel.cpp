// The real-time channel (UDP 12347): connect, stream configuration, start and stop, servo and
// speed commands driving the robot, heartbeats, and the 1338-byte record every period.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "byte_order.hpp"
#include "controller_impl.hpp"

namespace arvenn::emulator {

namespace {

// Connect is answered by kConnectReply, start and stop by kAck; the other commands get no reply
// from this code.
constexpr std::uint16_t kConnect = 6501, kConnectReply = 6001, kDisconnect = 6502;
constexpr std::uint16_t kInputConfig = 6901, kOutputConfig = 6902;
constexpr std::uint16_t kStart = 6601, kStop = 6602, kAck = 201;
constexpr std::uint16_t kServo = 6701, kSpeed = 6703, kHeartbeat = 6999;

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
    // Both sides are in network byte order, so they compare without conversion.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Reads n float32 values; false when one is not finite.
bool read_floats(const std::uint8_t* p, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const float f = wire::get_f32(p + 4 * i);
        // One NaN or infinity let through would spread into the robot's target and from there into
        // every later position.
        if (!std::isfinite(f)) return false;
        // A null out makes this a pure check, which the servo command uses for values it does not
        // keep.
        if (out) out[i] = f;
    }
    return true;
}

// A stream period the controller accepts, in seconds.
bool period_valid(float period) { return std::isfinite(period) && period >= 0.001f && period <= 1.0f; }

}  // namespace

void Controller::Impl::read_datagrams() {
    static thread_local std::uint8_t buffer[65536];
    for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(udp_fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (chance(drop_incoming)) {
            ++counters.dropped_incoming;
            continue;
        }
        // A rule names the datagram by its first packet's code.
        if (!drop_rules.empty() && static_cast<std::size_t>(n) >= wire::kHeaderSize) {
            const wire::Header h = wire::read_header(buffer);
            const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(n), h.length);
            const std::size_t payload = end > wire::kHeaderSize ? end - wire::kHeaderSize : 0;
            if (drop_by_rule(Direction::ToController, h.code, buffer + wire::kHeaderSize, payload)) {
                ++counters.dropped_incoming;
                continue;
            }
        }
        handle_datagram(from, buffer, static_cast<std::size_t>(n));
    }
}

// Walks the packets laid end to end in one datagram, so 18 bytes may hold two commands of 9 bytes
// each. Each packet is recorded, joined if fragmented, and passed on to handle_realtime.
void Controller::Impl::handle_datagram(const sockaddr_in& from, const std::uint8_t* data, std::size_t size) {
    const std::string peer = peer_text(from);
    std::size_t used = 0;
    while (used < size) {
        if (size - used < wire::kHeaderSize) {
            ++counters.bad_frames;
            return;
        }
        const wire::Header h = wire::read_header(data + used);
        // The length is the only way to the next packet, so a bad one gives up the rest of the
        // datagram, while packets before it stay handled. It also keeps the subtraction below from
        // wrapping and the loop moving forward.
        if (!wire::length_valid(h.length) || h.length > size - used) {
            ++counters.bad_frames;
            return;
        }
        const std::uint8_t* payload = data + used + wire::kHeaderSize;
        const std::size_t payload_size = h.length - wire::kHeaderSize;
        used += h.length;
        // Recorded before the checks that follow, so packets refused by them are in the record
        // too.
        record(Channel::Realtime, h, payload, peer);
        if (h.reserved != 0) {
            ++counters.bad_frames;
            continue;
        }
        // Worked out anew for each packet, because a connect or disconnect earlier in the same
        // datagram changes who the client is.
        const bool from_client = realtime && same_peer(realtime->address, from);
        std::vector<std::uint8_t> message;
        if (from_client) {
            auto status = realtime->joiner.feed(h, payload, payload_size, message);
            if (status == wire::Reassembler::Status::Bad) ++counters.bad_frames;
            // Partial is no error: the message simply waits for its next fragment.
            if (status != wire::Reassembler::Status::Complete) continue;
        } else {
            // A stranger gets no reassembly state: only whole one-packet messages count.
            if (h.count != 1 || h.index != 1) {
                ++counters.bad_frames;
                continue;
            }
            message.assign(payload, payload + payload_size);
        }
        handle_realtime(from, from_client, h, message);
    }
}

void Controller::Impl::handle_realtime(const sockaddr_in& from, bool from_client, const wire::Header& h,
                                       const std::vector<std::uint8_t>& m) {
    const std::uint16_t code = h.code;
    if (options.verbose)
        note("realtime: " + peer_text(from) + " sent " + std::to_string(code) + " (" + std::to_string(m.size()) +
             " bytes)");
    if (code == kConnect) {
        if (m.size() != 1 || m[0] != 1) {
            ++counters.bad_payloads;
            return;
        }
        if (h.connection_id != 0) {
            ++counters.wrong_connection_id;
            return;
        }
        if (realtime && same_peer(realtime->address, from)) {
            // A repeated connect (its first reply was lost, or it crossed it): the same session.
            realtime->last_heard = Clock::now();
            send_datagram(from, realtime->id, kConnectReply, {realtime->id});
            return;
        }
        // A connect from elsewhere replaces the client: the old one is gone or has started over.
        RealtimeClient c;
        c.address = from;
        c.peer = peer_text(from);
        c.id = fresh_id();
        c.last_heard = Clock::now();
        note("realtime: client " + c.peer + " connected, connection id " + std::to_string(c.id));
        realtime = std::move(c);
        streaming = false;
        send_datagram(from, realtime->id, kConnectReply, {realtime->id});
        return;
    }
    if (!from_client) {
        // Also the client's first heartbeat, which can leave before its connect command.
        ++counters.out_of_turn;
        return;
    }
    // A heartbeat may still carry id 0 while the connect's reply is on its way.
    if (h.connection_id != realtime->id && !(code == kHeartbeat && h.connection_id == 0)) {
        ++counters.wrong_connection_id;
        return;
    }
    realtime->last_heard = Clock::now();
    auto expect = [&](std::size_t size) {
        if (m.size() == size) return true;
        ++counters.bad_payloads;
        return false;
    };
    switch (code) {
        case kDisconnect:
            if (!expect(1)) return;
            if (m[0] != 0) {
                ++counters.bad_payloads;
                return;
            }
            note("realtime: client " + realtime->peer + " disconnected");
            realtime.reset();
            streaming = false;
            break;
        case kInputConfig: {
            if (!expect(80)) return;
            const float p = wire::get_f32(m.data() + 32);
            if (!period_valid(p) || !all_zero(m.data() + 40, 40)) {
                ++counters.bad_payloads;
                return;
            }
            input_period = p;
            loss_count = static_cast<std::int32_t>(wire::get_u32(m.data() + 36));
            break;
        }
        case kOutputConfig: {
            if (!expect(76)) return;
            const float p = wire::get_f32(m.data() + 32);
            if (!period_valid(p) || !all_zero(m.data() + 36, 40)) {
                ++counters.bad_payloads;
                return;
            }
            output_period = p;
            break;
        }
        case kStart:
        case kStop: {
            if (!expect(1) || m[0] != (code == kStart ? 1 : 0)) {
                if (m.size() == 1) ++counters.bad_payloads;
                return;
            }
            if (streaming != (code == kStart))
                note(std::string("realtime: streaming ") + (code == kStart ? "started" : "stopped"));
            streaming = code == kStart;
            std::vector<std::uint8_t> ack(2);
            wire::put_u16(ack.data(), code);
            send_datagram(realtime->address, realtime->id, kAck, ack);
            break;
        }
        case kServo: {
            if (!expect(76)) return;
            double target[6];
            if (!read_floats(m.data(), 19, nullptr) || !read_floats(m.data(), 6, target)) {
                ++counters.bad_payloads;
                return;
            }
            robot.servo_target({target[0], target[1], target[2], target[3], target[4], target[5]});
            break;
        }
        case kSpeed: {
            if (!expect(52)) return;
            double v[13];
            if (!read_floats(m.data(), 13, v)) {
                ++counters.bad_payloads;
                return;
            }
            robot.speed({v[0], v[1], v[2], v[3], v[4], v[5]}, v[12]);
            break;
        }
        case kHeartbeat:
            if (expect(1) && m[0] != 0) ++counters.bad_payloads;
            break;
        default:
            ++counters.unknown_codes;
            break;
    }
}

bool Controller::Impl::send_datagram(const sockaddr_in& to, std::uint8_t id, std::uint16_t code,
                                     const std::vector<std::uint8_t>& data) {
    if (silent_realtime) return false;
    if (chance(drop_outgoing) || drop_by_rule(Direction::FromController, code, data.data(), data.size())) {
        ++counters.dropped_outgoing;
        return false;
    }
    std::vector<std::uint8_t> out;
    wire::append_message(out, code, id, data.data(), data.size());
    // Every message of this controller is one packet; a full socket buffer loses the datagram,
    // as the network would.
    const ssize_t n = ::sendto(udp_fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(out.size());
}

void Controller::Impl::send_realtime_record() {
    // Needs a client but does not look at streaming or the period; when a record is due is up to
    // the caller.
    if (!realtime) return;
    send_datagram(realtime->address, realtime->id, records::kRealtimeRecord, records::realtime_record(view()));
}

}  // namespace arvenn::emulator
