// What a client can hold of the emulator: command connections that never pass the handshake,
// and the memory of the packet log.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "arvenn/emulator/controller.hpp"
#include "loopback.hpp"
#include "raw_peer.hpp"

using namespace emulator_test;
using arvenn::emulator::Controller;
using arvenn::emulator::Options;

namespace {

struct Emulator {
    explicit Emulator(Options options = {})
        : controller(std::move(options)),
          addr(controller.start_in_range(pelorn_test::loopback(170, 1), pelorn_test::loopback(170, 254))) {}
    Controller controller;
    std::string addr;
};

// Resident memory of this process, from the kernel.
std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            std::size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

}  // namespace

TEST(EmulatorSlots, SilentConnectionsLoseTheirSlotWhenTheHandshakeIsDue) {
    Emulator e;
    const auto due = Options{}.handshake_timeout;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<TcpPeer>> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<TcpPeer>(e.addr));
        ASSERT_TRUE(silent.back()->connected());
    }
    // The emulator accepts in arrival order, so the eight hold every slot and a ninth is refused.
    TcpPeer ninth(e.addr);
    EXPECT_TRUE(ninth.closed_by_peer(2s));
    const auto until = start + due + 3s;
    for (auto& peer : silent)
        EXPECT_TRUE(peer->closed_by_peer(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now())));
    EXPECT_GE(std::chrono::steady_clock::now() - start, due);
    // A real client gets in once they are gone.
    TcpPeer client(e.addr);
    ASSERT_TRUE(client.identify());
    ASSERT_TRUE(client.send(1810, {}));
    EXPECT_TRUE(client.next(209, 1s));
    EXPECT_EQ(e.controller.command_connections(), 1u);
}

TEST(EmulatorSlots, OnlyTheHandshakeIsTimed) {
    Options options;
    options.handshake_timeout = 1s;
    Emulator e(options);
    // A handshake within the time keeps the connection, however long it stays quiet after it.
    const auto start = std::chrono::steady_clock::now();
    TcpPeer prompt(e.addr);
    ASSERT_TRUE(prompt.identify());
    // One that comes too late finds the connection closed.
    TcpPeer late(e.addr);
    ASSERT_TRUE(late.connected());
    EXPECT_TRUE(late.closed_by_peer(5s));
    late.send_raw(packet(1001, handshake(late.local_address(), late.local_port())));
    EXPECT_FALSE(late.next(1, 200ms));
    std::this_thread::sleep_until(start + 1500ms);
    ASSERT_TRUE(prompt.send(1810, {}));
    EXPECT_TRUE(prompt.next(209, 1s));
    EXPECT_EQ(e.controller.command_connections(), 1u);
}

TEST(EmulatorSlots, PacketLogHoldsNoMoreThanItsBytes) {
    Emulator e;
    const std::size_t bound = Options{}.packet_log_bytes;
    TcpPeer peer(e.addr);
    ASSERT_TRUE(peer.identify());
    // Four times the bound in full-size packets (refused for their size, logged all the same).
    const Bytes big = packet(1812, Bytes(4088, 0x5a), peer.id());
    const std::size_t count = 4 * bound / big.size();
    const std::size_t before = resident_bytes();
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(peer.send_raw(big)) << i;
        if (i % 1000 == 0) peer.drain();  // the pushed records, so that the emulator keeps us
    }
    ASSERT_TRUE(e.controller.wait_until(
        [&] {
            peer.drain();
            return e.controller.count(1812) == count;
        },
        120s));
    const std::size_t after = resident_bytes();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed blocks in a quarantine or shadow every byte several times over,
    // so only the normal build measures; the log's own size below holds in every build.
    static_cast<void>(before);
    static_cast<void>(after);
#else
    EXPECT_LT(after - std::min(after, before), bound + bound / 2)
        << "resident before " << before << ", after " << after;
#endif
    const auto log = e.controller.packets(1812);
    EXPECT_LE(log.size() * big.size(), bound);
    EXPECT_GE(log.size() * big.size(), bound / 2);  // the bound is used, not undercut
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(e.controller.packets().back().sequence, log.back().sequence);  // the newest are kept
}
