// The emulator's real-time channel from the datagrams up. Datagrams from two clients on
// loopback (one of them may become the real-time client, the other stays a stranger) go through
// the emulator's own receive path: several packets per datagram, the joining of fragments, the
// connect and its id, the configuration, start and stop, servo and speed commands; with stream
// periods, alarms and dropped datagrams in between. Every datagram sent back is read as a client
// would and checked.
//
// Input: operations. A byte below 0xF0 sends a datagram from client (byte & 1) whose length is
// given by the next two bytes (little-endian, cut to what is left); 0xF0 is a stream period,
// 0xF1 an alarm whose index is the next byte, 0xF2 toggles dropping half the datagrams received.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller_impl.hpp"
#include "emulator_checks.hpp"
#include "loopback.hpp"
#include "records.hpp"

namespace {

using arvenn::emulator::Controller;
using pelorn_fuzz::check;

constexpr std::uint8_t kPeriod = 0xF0, kAlarm = 0xF1, kDrop = 0xF2;

int open_udp(const std::string& address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    sockaddr_in a {};
    a.sin_family = AF_INET;
    check(::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1, "address");
    check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
    return fd;
}

sockaddr_in local_address(int fd)
{
    sockaddr_in a {};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return a;
}

struct Channel {
    Channel()
    {
        impl = std::make_unique<Controller::Impl>(pelorn_fuzz::fuzzing_options());
        static const std::string address = pelorn_test::loopback(171, 1);
        impl->udp_fd = open_udp(address);
        const sockaddr_in emulator = local_address(impl->udp_fd);
        for (int& peer : peers) {
            peer = open_udp(address);
            check(::connect(peer, reinterpret_cast<const sockaddr*>(&emulator), sizeof emulator) == 0, "connect");
        }
    }
    ~Channel()
    {
        ::close(impl->udp_fd);
        for (int peer : peers)
            ::close(peer);
    }

    void send(int who, const std::uint8_t* data, std::size_t size)
    {
        if (::send(peers[who], data, size, 0) != static_cast<ssize_t>(size))
            return;  // larger than a datagram can be
        pollfd ready {impl->udp_fd, POLLIN, 0};
        check(::poll(&ready, 1, 1000) == 1, "a datagram on loopback did not arrive");
        impl->read_datagrams();
    }

    // Reads back what the emulator sent, then checks its state.
    void settle()
    {
        static std::uint8_t buffer[65536];
        for (int peer : peers)
            for (;;) {
                const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 0)
                    break;
                const auto r = pelorn_fuzz::read_reply(buffer, static_cast<std::size_t>(n));
                check(r.length == static_cast<std::size_t>(n), "a datagram of other than one whole packet");
                if (r.code == 6001)
                    check(r.length == 9 && buffer[8] == r.connection_id, "a connect reply without its id");
            }
        if (impl->realtime) {
            check(impl->realtime->id != 0 && impl->realtime->id != 0xFF, "an id of no connection");
            check(impl->realtime->joiner.held() <= arvenn::emulator::wire::Reassembler::kMaxHeld,
                  "unfinished messages beyond their bound");
        }
        check(!impl->streaming || impl->realtime, "streaming to nobody");
        check(impl->output_period == 0.0f || (impl->output_period >= 0.001f && impl->output_period <= 1.0f),
              "a stream period outside what the controller accepts");
        pelorn_fuzz::check_packet_log(*impl);
        impl->lines.clear();
    }

    std::unique_ptr<Controller::Impl> impl;
    int peers[2] = {-1, -1};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Channel channel;
    auto& impl = *channel.impl;
    for (std::size_t at = 0; at < size;) {
        const std::uint8_t op = data[at++];
        if (op == kPeriod) {
            impl.robot.tick(0.004);
            if (impl.streaming)
                impl.send_realtime_record();
        } else if (op == kAlarm) {
            const std::uint32_t index = at < size ? data[at++] : 0;
            if (impl.realtime)
                impl.send_datagram(impl.realtime->address, impl.realtime->id, arvenn::emulator::records::kAlarm,
                                   arvenn::emulator::records::alarm(3000 + index));
        } else if (op == kDrop) {
            impl.drop_incoming = impl.drop_incoming > 0 ? 0.0 : 0.5;
        } else if (op < kPeriod) {
            std::size_t n = 0;
            if (at + 1 < size)
                n = static_cast<std::size_t>(data[at] | data[at + 1] << 8);
            at = std::min(at + 2, size);
            n = std::min(n, size - at);
            channel.send(op & 1, data + at, n);
            at += n;
        }
        channel.settle();
    }
    return 0;
}
