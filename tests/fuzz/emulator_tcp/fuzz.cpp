// The emulator's command channel from the bytes up. A client's stream, cut into chunks that the
// input chooses, goes through the emulator's own read path (its socket, the framing, the joining
// of fragments, the handshake, sentences and the payload of every code), with the robot's pushes
// and state changes in between; every byte sent back is read as a client would and checked.
//
// Input: a flags byte (bit 0: a valid handshake first), then operations: a byte below 0xF0 is a
// chunk of that many bytes plus one; 0xF0 is a monitoring period; 0xF1 sets the robot state
// from the next byte.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller_impl.hpp"
#include "emulator_checks.hpp"
#include "handshake.hpp"
#include "records.hpp"

namespace {

using arvenn::emulator::Controller;
using pelorn_fuzz::check;
namespace wire = arvenn::emulator::wire;

constexpr std::uint8_t kPeriod = 0xF0, kRobotState = 0xF1;

struct Channel {
    Channel()
    {
        impl = std::make_unique<Controller::Impl>(pelorn_fuzz::fuzzing_options());
        check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(40001);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        session = &impl->adopt_client(ends[0], address);
    }
    ~Channel()
    {
        ::close(ends[0]);
        ::close(ends[1]);
    }

    // Writes the bytes to the emulator's socket, letting it read whenever the socket is full.
    void send(const std::uint8_t* data, std::size_t size)
    {
        while (size > 0 && !session->closing) {
            const ssize_t n = ::send(ends[1], data, size, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
            } else {
                check(n < 0 && errno == EAGAIN, "the emulator's socket refused a write");
            }
            impl->read_session(*session);
            settle();
        }
    }

    // Reads back what the emulator sent, then checks its state.
    void settle()
    {
        std::uint8_t buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                break;
            replies.insert(replies.end(), buffer, buffer + n);
        }
        std::size_t used = 0;
        for (;;) {
            const auto r = pelorn_fuzz::read_reply(replies.data() + used, replies.size() - used);
            if (r.length == 0)
                break;
            check(session->identified && r.connection_id == session->id, "a reply before or beside the handshake");
            if (r.code == 1)
                check(r.length == 9, "a handshake reply without its id");
            used += r.length;
        }
        replies.erase(replies.begin(), replies.begin() + static_cast<std::ptrdiff_t>(used));
        if (!session->closing && !session->out.empty())
            impl->flush_session(*session);

        if (!session->closing)
            check(session->in.size() < wire::kMaxPacket, "more than a packet's bytes left unread");
        check(session->joiner.held() <= wire::Reassembler::kMaxHeld, "unfinished messages beyond their bound");
        check(!session->identified || (session->id != 0 && session->id != 0xFF), "an id of no connection");
        pelorn_fuzz::check_packet_log(*impl);
        impl->lines.clear();
    }

    std::unique_ptr<Controller::Impl> impl;
    int ends[2] = {-1, -1};
    Controller::Impl::Session* session = nullptr;
    std::vector<std::uint8_t> replies;
};

std::vector<std::uint8_t> handshake_packet()
{
    std::vector<std::uint8_t> packet(8 + wire::kHandshakeSize, 0);
    packet[0] = static_cast<std::uint8_t>(packet.size());
    packet[1] = static_cast<std::uint8_t>(packet.size() >> 8);
    packet[2] = packet[3] = 1;
    packet[5] = 1001 & 0xFF;
    packet[6] = 1001 >> 8;
    packet[8] = 4;
    const std::string text = wire::handshake_text("127.0.0.1", 40001);
    std::copy(text.begin(), text.end(), packet.begin() + 8 + 33);
    return packet;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    Channel channel;
    auto& impl = *channel.impl;
    if (data[0] & 1) {
        static const auto handshake = handshake_packet();
        channel.send(handshake.data(), handshake.size());
        check(channel.session->identified, "the valid handshake was refused");
    }
    for (std::size_t at = 1; at < size && !channel.session->closing;) {
        const std::uint8_t op = data[at++];
        if (op == kPeriod) {
            impl.robot.tick(0.004);
            impl.push_monitoring();
            impl.push_slow_records();
            impl.report_state();
        } else if (op == kRobotState) {
            if (at < size)
                impl.robot.set_state(data[at++]);
            impl.report_state();
        } else if (op < kPeriod) {
            const std::size_t n = std::min<std::size_t>(op + 1u, size - at);
            channel.send(data + at, n);
            at += n;
        }
        channel.settle();
    }
    return 0;
}
