/*
 * Timestamps UDP datagrams on the loopback device as the kernel receives them, without taking part
 * in the traffic. The constructor turns the addresses and port into a classic BPF program,
 * attaches it to a packet socket and starts one reader thread. That thread appends an Arrival for
 * each stamped datagram to a vector guarded by the mutex, while callers take size() as a mark and
 * later pass it to since() to copy out what came after. Entries are not removed, so a mark stays
 * valid for the object's life.
 */
#include "arrival_capture.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace pelorn_bench {

namespace {

std::runtime_error failure(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

sock_filter statement(std::uint16_t code, std::uint32_t k) { return sock_filter {code, 0, 0, k}; }

// Keeps unfragmented IPv4 UDP datagrams to one of the destinations and the port, as they arrive
// (not the loopback device's copy of them going out).
std::vector<sock_filter> filter(const std::vector<std::uint32_t>& destinations, std::uint16_t port) {
    std::vector<sock_filter> program;
    std::vector<std::size_t> to_drop;  // jumps whose false branch leaves for the drop
    const auto jump_if = [&](std::uint16_t code, std::uint32_t k) {
        program.push_back(sock_filter {static_cast<std::uint16_t>(BPF_JMP | code | BPF_K), 0, 0, k});
        to_drop.push_back(program.size() - 1);
    };
    program.push_back(statement(BPF_LD | BPF_B | BPF_ABS, 9));  // protocol
    jump_if(BPF_JEQ, IPPROTO_UDP);
    program.push_back(statement(BPF_LD | BPF_H | BPF_ABS, 6));  // fragment offset and flags
    // Inverted test: a set bit in the 13-bit fragment offset leaves for the drop, since a later
    // fragment carries no UDP header to read the port from.
    program.push_back(sock_filter {static_cast<std::uint16_t>(BPF_JMP | BPF_JSET | BPF_K), 0, 0, 0x1fff});
    std::vector<std::size_t> to_drop_if_true {program.size() - 1};
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, 16));  // destination address
    std::vector<std::size_t> to_port;
    for (const auto destination : destinations) {
        program.push_back(sock_filter {static_cast<std::uint16_t>(BPF_JMP | BPF_JEQ | BPF_K), 0, 0, destination});
        to_port.push_back(program.size() - 1);
    }
    // Reached when no destination matched. An unconditional jump takes its distance from the
    // 32-bit k, hence its separate patch below.
    program.push_back(statement(BPF_JMP | BPF_JA, 0));
    const std::size_t no_destination = program.size() - 1;
    const std::size_t port_check = program.size();
    // Puts the IP header length in X, so that the next load, at X + 2, finds the port even behind
    // IP options.
    program.push_back(statement(BPF_LDX | BPF_B | BPF_MSH, 0));  // IP header length
    program.push_back(statement(BPF_LD | BPF_H | BPF_IND, 2));   // destination port
    jump_if(BPF_JEQ, port);
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)));
    jump_if(BPF_JEQ, PACKET_HOST);
    program.push_back(statement(BPF_RET | BPF_K, 0xffff));
    const std::size_t drop = program.size();
    program.push_back(statement(BPF_RET | BPF_K, 0));

    // Distances count from the following instruction. With two destinations, drop is at 14 and
    // port_check at 8: the protocol test at 1 gets jf 12, the address tests at 5 and 6 get jt 2
    // and 1, and the jump at 7 gets k 6. Branch fields are 8 bits wide, so their distances must
    // stay within 255.
    const auto offset = [](std::size_t from, std::size_t to) { return static_cast<std::uint8_t>(to - from - 1); };
    for (const auto i : to_drop) {
        program[i].jf = offset(i, drop);
    }
    for (const auto i : to_drop_if_true) {
        program[i].jt = offset(i, drop);
    }
    for (const auto i : to_port) {
        program[i].jt = offset(i, port_check);
    }
    program[no_destination].k = static_cast<std::uint32_t>(drop - no_destination - 1);
    return program;
}

}  // namespace

std::uint32_t ipv4(const std::string& address) {
    in_addr parsed {};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + address);
    }
    // Host order matches what a BPF word load yields, so filter() can compare the two directly.
    return ntohl(parsed.s_addr);
}

ArrivalCapture::ArrivalCapture(const std::vector<std::string>& destinations, std::uint16_t port) {
    std::vector<std::uint32_t> addresses;
    for (const auto& destination : destinations) {
        addresses.push_back(ipv4(destination));
    }
    // SOCK_DGRAM strips the link header, so offset 0 is the IP header both in the filter and in
    // run().
    fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) {
        throw failure("packet socket (needs CAP_NET_RAW)");
    }
    try {
        auto program = filter(addresses, port);
        sock_fprog fprog {static_cast<unsigned short>(program.size()), program.data()};
        if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0) {
            throw failure("SO_ATTACH_FILTER");
        }
        const int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
            throw failure("SO_TIMESTAMPNS");
        }
        const int buffer = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        // Bounded reads, so that the reader sees the stop.
        const timeval wait {0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_ll device {};
        device.sll_family = AF_PACKET;
        device.sll_protocol = htons(ETH_P_IP);
        device.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (device.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&device), sizeof device) != 0) {
            throw failure("binding to the loopback device");
        }
    } catch (...) {
        // The destructor does not run when the constructor throws, so the socket is closed here.
        close(fd);
        throw;
    }
    arrivals.reserve(1 << 20);
    reader = std::thread([this] { run(); });
}

ArrivalCapture::~ArrivalCapture() {
    // The receive time-out lets the reader notice the flag within about 100 ms; the socket must
    // stay open until it has ended.
    stopping = true;
    reader.join();
    close(fd);
}

void ArrivalCapture::run() {
    // An IP header is at most 60 bytes and the code ends 15 bytes after it, so 128 suffice and the
    // rest may be cut off.
    unsigned char data[128];
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    while (!stopping.load()) {
        iovec io {data, sizeof data};
        // recvmsg overwrites the control length, so the header is rebuilt for each call.
        msghdr message {};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &message, 0);
        if (n < 0) {
            continue;  // the time-out, or a signal
        }
        timespec stamp {};
        bool stamped = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                stamped = true;
            }
        }
        const std::size_t ip_header = static_cast<std::size_t>(data[0] & 0x0f) * 4;
        // A plain 20-byte IP header puts the code at 33, so at least 35 bytes must have arrived.
        const std::size_t code_at = ip_header + 8 + 5;  // UDP header, then the packet header's code
        if (!stamped || static_cast<std::size_t>(n) < code_at + 2) {
            continue;
        }
        std::uint32_t destination;
        std::memcpy(&destination, data + 16, sizeof destination);
        std::uint16_t code;
        std::memcpy(&code, data + code_at, sizeof code);  // little-endian, as on the wire
        std::lock_guard lock {mutex};
        arrivals.push_back(Arrival {static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec,
                                    ntohl(destination), code});
    }
}

std::size_t ArrivalCapture::size() const {
    std::lock_guard lock {mutex};
    return arrivals.size();
}

std::vector<Arrival> ArrivalCapture::since(std::size_t from) const {
    std::lock_guard lock {mutex};
    if (from >= arrivals.size()) {
        return {};
    }
    return {arrivals.begin() + static_cast<std::ptrdiff_t>(from), arrivals.end()};
}

// Call it before a window to discard earlier drops, and again afterwards for the window's own
// count.
std::uint64_t ArrivalCapture::dropped_since_last_call() const {
    tpacket_stats stats {};
    socklen_t length = sizeof stats;
    // Reading the statistics resets them.
    if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) != 0) {
        return 0;
    }
    return stats.tp_drops;
}

}  // namespace pelorn_bench
