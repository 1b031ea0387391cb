/*
 * Builds and reads the emulator's packets with plain sockets. The byte helpers write little-endian
 * fields, packet puts the 8-byte header in front of a payload, and the sentence and handshake
 * builders make the payloads that need Base64, a checksum or encryption. Both clients start with
 * id 0 and must first ask for a connection id, which their later sends then carry. The TCP client
 * collects the stream in a buffer and cuts packets from it, while the UDP client takes one packet
 * from each datagram. Waiting for one code discards packets of others, so tests ask for packets in
 * the order they expect them.
 */
#pragma once

// Raw clients of the emulator for its own tests: plain sockets and packets built byte by byte,
// so that the emulator's codec is checked by code that does not share it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Base64Encoder.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "controller/crc32.hpp"
#include "controller/seed.hpp"

namespace emulator_test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Low byte first. The vector must already reach past at + 1, since nothing is appended.
inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get32(const std::uint8_t* p) {
    // The top byte is widened to unsigned before the shift: as an int, a value of 128 or more
    // would be shifted into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline float getf(const std::uint8_t* p) {
    // The bits are put together as an integer and then copied, so neither alignment nor the byte
    // order of the host matters.
    std::uint32_t u = get32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
inline void putf(Bytes& b, std::size_t at, float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(u >> (8 * i));
}

// One packet: header {length, count, index, id, code, 0} and payload.
inline Bytes packet(std::uint16_t code, const Bytes& payload, std::uint8_t id = 0, std::uint8_t count = 1,
                    std::uint8_t index = 1) {
    Bytes b(8 + payload.size());
    // The length includes the header, so an empty payload gives 8.
    put16(b, 0, static_cast<std::uint16_t>(b.size()));
    b[2] = count;
    b[3] = index;
    b[4] = id;
    // The code sits at the odd offset 5, right behind the id, which is why it is written byte by
    // byte.
    put16(b, 5, code);
    b[7] = 0;
    std::copy(payload.begin(), payload.end(), b.begin() + 8);
    return b;
}

inline std::string base64(const std::uint8_t* data, std::size_t n) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    // Zero turns off the encoder's line breaks, which would otherwise land inside longer texts,
    // such as the 92 characters of a 60-byte payload.
    enc.rdbuf()->setLineLength(0);
    enc.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    // Writes the last incomplete group with its padding; the text is not complete before this.
    enc.close();
    return out.str();
}

// 0x10 0x02, Base64 of {0, code, payload, CRC-32}, 0x10 0x03.
inline Bytes sentence(std::uint16_t code, const Bytes& payload) {
    // Two zero bytes, the code, the payload from offset 4 and the CRC in the last four bytes.
    Bytes body(payload.size() + 8, 0);
    put16(body, 2, code);
    std::copy(payload.begin(), payload.end(), body.begin() + 4);
    // The checksum covers all that stands before it: for the payload {1, 1} the first 6 of 10
    // bytes.
    const auto crc = static_cast<std::uint32_t>(Crc32(body.data(), payload.size() + 4));
    for (int i = 0; i < 4; ++i) body[payload.size() + 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    const std::string text = base64(body.data(), body.size());
    Bytes s(text.size() + 4);
    s[0] = 0x10;
    s[1] = 0x02;
    std::copy(text.begin(), text.end(), s.begin() + 2);
    s[s.size() - 2] = 0x10;
    s[s.size() - 1] = 0x03;
    return s;
}

inline Bytes handshake(const std::string& address, unsigned port) {
    unsigned char key[16] = {};
    std::memcpy(key, address.data(), std::min<std::size_t>(address.size(), 16));
    std::uint32_t subkeys[32];
    SEED_KeySchedKey(subkeys, key);
    unsigned char block[16] = {};
    const std::string text = std::to_string(port);
    std::memcpy(block, text.data(), text.size());
    SEED_Encrypt(block, subkeys);
    const std::string b64 = base64(block, 16);
    // The first byte is 4, the 24 characters of text stand at 33 to 56, and all the rest must stay
    // zero.
    Bytes p(161, 0);
    p[0] = 4;
    std::copy(b64.begin(), b64.end(), p.begin() + 33);
    return p;
}

// A packet without its length and fragment numbers; the clients here do not join fragments.
struct Received {
    std::uint16_t code = 0;
    std::uint8_t id = 0;
    Bytes payload;
};

// A TCP client of the command channel.
class TcpPeer {
public:
    // A failed connection does not throw; the test asks connected() or sees the handshake fail.
    explicit TcpPeer(const std::string& address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(12345);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // Sends small packets at once instead of holding them back to be merged.
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~TcpPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    bool connected() const { return connected_; }

    // The address the system chose for this end of the connection, which the handshake needs as
    // its key.
    std::string local_address() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        char t[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
        return t;
    }
    unsigned local_port() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }

    // Tests write to connections the emulator may have closed; without the flag that would raise
    // SIGPIPE and end the test program. A partly sent packet counts as a failure.
    bool send_raw(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
    bool send(std::uint16_t code, const Bytes& payload) { return send_raw(packet(code, payload, id_)); }

    // Handshake with this connection's own address and port; true with the id assigned.
    bool identify() {
        // The id is given as 0 here, whatever an earlier handshake assigned.
        if (!send_raw(packet(1001, handshake(local_address(), local_port()), 0))) return false;
        auto r = next(1, 1s);
        // The reply is a single byte, and 0 is not accepted as an id.
        if (!r || r->payload.size() != 1 || r->payload[0] == 0) return false;
        id_ = r->payload[0];
        return true;
    }
    std::uint8_t id() const { return id_; }

    // The next packet of the code (others are skipped), within the time-out.
    std::optional<Received> next(std::uint16_t code, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Packets already in the buffer are looked at before the clock, so one that has
            // arrived is found even with a time-out of zero.
            while (auto p = cut())
                if (p->code == code) return p;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !fill(left)) return std::nullopt;
        }
    }
    // Whether the emulator closed the connection within the time-out.
    bool closed_by_peer(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!eof_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            // The result is ignored: a time-out is noticed by the clock at the next turn and a
            // close by eof_. Data that arrives before the close is of no interest and is dropped.
            fill(left);
            buffer_.clear();
        }
        return true;
    }
    // Discards what has arrived so far.
    void drain() {
        // With a time-out of zero, poll returns at once when nothing is waiting, and that ends the
        // loop.
        while (fill(std::chrono::milliseconds(0))) {
        }
        buffer_.clear();
    }

private:
    bool fill(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        std::uint8_t b[65536];
        const ssize_t n = ::recv(fd_, b, sizeof b, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both count as
        // closed.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.insert(buffer_.end(), b, b + n);
        return true;
    }
    // Takes one whole packet off the front of the buffer, or nothing while its header or payload
    // is incomplete. With 12 bytes buffered and a length of 9, the payload is one byte and 3 bytes
    // stay for the next packet.
    std::optional<Received> cut() {
        if (buffer_.size() < 8) return std::nullopt;
        const std::uint16_t len = get16(buffer_.data());
        if (len < 8 || buffer_.size() < len) return std::nullopt;
        Received r;
        r.code = get16(buffer_.data() + 5);
        r.id = buffer_[4];
        r.payload.assign(buffer_.begin() + 8, buffer_.begin() + len);
        buffer_.erase(buffer_.begin(), buffer_.begin() + len);
        return r;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::uint8_t id_ = 0;
    Bytes buffer_;
};

// A UDP client of the real-time channel, from a port of its own.
class UdpPeer {
public:
    // Connecting a UDP socket sends nothing. It fixes the destination for send and lets recv take
    // datagrams from that address and port alone.
    explicit UdpPeer(const std::string& address) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(12347);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~UdpPeer() { ::close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool send_raw(const Bytes& b) { return ::send(fd_, b.data(), b.size(), 0) == static_cast<ssize_t>(b.size()); }
    bool send(std::uint16_t code, const Bytes& payload) { return send_raw(packet(code, payload, id_)); }

    bool connect_rt() {
        // Forgets an earlier id, so a repeated request goes out with 0 like the first.
        id_ = 0;
        if (!send(6501, {1})) return false;
        auto r = next(6001, 1s);
        if (!r || r->payload.size() != 1 || r->payload[0] == 0) return false;
        id_ = r->payload[0];
        return true;
    }
    std::uint8_t id() const { return id_; }
    // Lets a test send with an id that was not assigned to it.
    void set_id(std::uint8_t id) { id_ = id; }

    // The next packet of the code, within the time-out (any code when code is 0).
    std::optional<Received> next(std::uint16_t code, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // A remaining time of zero still polls once, so a zero time-out fetches a datagram
            // that is already there.
            if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            std::uint8_t b[65536];
            const ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n < 8) continue;
            const std::uint16_t len = get16(b);
            // A length beyond the bytes received would read past the datagram, so such a packet is
            // skipped and the wait goes on. Bytes behind the stated length are ignored.
            if (len < 8 || len > n) continue;
            Received r;
            r.code = get16(b + 5);
            r.id = b[4];
            r.payload.assign(b + 8, b + len);
            if (code == 0 || r.code == code) return r;
        }
    }
    void drain() {
        std::uint8_t b[65536];
        // Without waiting, recv returns -1 once the queue is empty.
        while (::recv(fd_, b, sizeof b, MSG_DONTWAIT) > 0) {
        }
    }

private:
    int fd_ = -1;
    std::uint8_t id_ = 0;
};

}  // namespace emulator_test
