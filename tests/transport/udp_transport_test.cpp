#include "controller/socket/ndk_client_udp.hpp"
#include "controller/socket/udp_local_port.hpp"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "gate.hpp"
#include "loopback.hpp"

#include <cstdio>
#include <functional>

#include <dirent.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using ArvennLink::CNDKClientUDP;
using ArvennLink::CNDKMessage;
using ArvennLink::NDKClientDisconnectionUDP;
using ArvennLink::TransportProbe;
using pelorn_test::Gate;
using testing::HasSubstr;

class Client : public CNDKClientUDP {
public:
    using CNDKClientUDP::EmptyDatagrams;
    // CloseConnection prints its line even with nothing open, so it is skipped then to keep stray
    // output away. The wait keeps the recorded members alive until no receive thread can call
    // back.
    ~Client() override {
        if (IsConnected()) CloseConnection();
        WaitForReceiveThreads();
    }

    template <class Pred>
    bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
        // The predicate is evaluated with m held, so it must not take the lock again.
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, timeout, [&] { return pred(); });
    }

    std::mutex m;
    std::condition_variable cv;
    int connected = 0;
    std::vector<int> reasons;
    std::vector<std::string> messages;

protected:
    // Does not notify, since the tests read connected after OpenConnection returns rather than
    // waiting for it.
    void OnConnected() override {
        std::lock_guard<std::mutex> lock(m);
        ++connected;
    }
    void OnMessage(CNDKMessage& message) override {
        std::lock_guard<std::mutex> lock(m);
        // One entry per datagram, so message borders stay visible, unlike in a byte stream.
        messages.emplace_back(reinterpret_cast<const char*>(message.GetBuffer()), static_cast<std::size_t>(message.GetLength()));
        cv.notify_all();
    }
    void OnDisconnect(NDKClientDisconnectionUDP reason) override {
        std::lock_guard<std::mutex> lock(m);
        reasons.push_back(reason);
        cv.notify_all();
    }
};

// The controller's side: a datagram socket on the test's own loopback address.
struct Peer {
    explicit Peer(const std::string& ip) : socket(Poco::Net::SocketAddress(ip, 0)) {
        // A datagram that never comes ends in a Poco::TimeoutException after 3 seconds instead of
        // blocking the test.
        socket.setReceiveTimeout(Poco::Timespan(3, 0));
    }
    unsigned port() const { return socket.address().port(); }
    std::string Receive(Poco::Net::SocketAddress& from) {
        char buf[8192];
        const int n = socket.receiveFrom(buf, sizeof buf, from);
        return std::string(buf, static_cast<std::size_t>(n));
    }
    Poco::Net::DatagramSocket socket;
};

// Collects the number after each prefix in printing order; stoul stops at the first character that
// is no digit. Lines naming 12348 and then 0 give {12348, 0}.
std::vector<unsigned> PrintedPorts(const std::string& out) {
    std::vector<unsigned> ports;
    const std::string prefix = "usClientPort : ";
    for (std::size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1))
        ports.push_back(static_cast<unsigned>(std::stoul(out.substr(at + prefix.size()))));
    return ports;
}

// Descriptors of this process that are sockets.
long OpenSockets() {
    long n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            char target[64] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (entry->d_name[0] != '.' && readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target).rfind("socket:", 0) == 0)
                ++n;
        }
        closedir(dir);
    }
    return n;
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(UdpLocalPort, FormulaCornerValues) {
    // The rows fit r % 65535 + 12348, cut to 16 bits. 53188 gives 65536, which wraps to 0, and
    // 65535 has remainder 0 and gives 12348 again. For 2147483647 the remainder is 32767, so the
    // port is 45115.
    const std::pair<int, unsigned> cases[] = {
        {0, 12348}, {53186, 65534}, {53187, 65535}, {53188, 0}, {53189, 1}, {65534, 12346}, {65535, 12348},
        {2147483647, 45115}};
    for (const auto& [r, port] : cases) EXPECT_EQ(ArvennLink::UdpLocalPort(r), port) << r;
}

TEST(UdpTransport, WithoutAConnectionSendsSucceedAndCloseOnlyPrints) {
    Client client;
    CNDKMessage message("abc", 3);
    EXPECT_TRUE(client.SendMessageToServer(message));
    std::string ip = "kept";
    unsigned port = 9;
    client.GetIpAndPort(ip, port);
    EXPECT_EQ(ip, "kept");
    EXPECT_EQ(port, 9u);
    testing::internal::CaptureStdout();
    client.CloseConnection();
    // The whole output is compared: the line is printed without a connection, yet no reason is
    // reported.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Close UDP Connection\n");
    EXPECT_TRUE(client.reasons.empty());
}

TEST(UdpTransport, OpensOnAPrintedPortAndExchangesDatagrams) {
    Peer peer(pelorn_test::loopback(31, 2));
    Client client;
    unsigned port = peer.port();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client.OpenConnection(pelorn_test::loopback(31, 2), port));
    const std::vector<unsigned> printed = PrintedPorts(testing::internal::GetCapturedStdout());
    // Another client that connected in the same second may hold the first port drawn; the last
    // line names the port bound.
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(client.connected, 1);
    EXPECT_TRUE(client.IsConnected());

    // This first datagram also tells the peer the client's address, which the replies below need.
    EXPECT_TRUE(client.SendBytesToServer("hi", 2));
    Poco::Net::SocketAddress from;
    EXPECT_EQ(peer.Receive(from), "hi");
    // A printed 0 means that the system chose the port, so the output does not say which one to
    // expect.
    if (printed.back() != 0) {
        EXPECT_EQ(from.port(), printed.back());
    }

    // Longer than the 4096 bytes the client takes from one datagram. The other 904 are dropped
    // with it and must not show up as a message before "one".
    std::string big(5000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
    peer.socket.sendTo(big.data(), static_cast<int>(big.size()), from);
    peer.socket.sendTo("one", 3, from);
    peer.socket.sendTo("two", 3, from);
    ASSERT_TRUE(client.WaitUntil([&] { return client.messages.size() >= 3; }));
    {
        std::lock_guard<std::mutex> lock(client.m);
        EXPECT_EQ(client.messages[0], big.substr(0, 4096));
        EXPECT_EQ(client.messages[1], "one");
        EXPECT_EQ(client.messages[2], "two");
    }

    testing::internal::CaptureStdout();
    client.CloseConnection();
    // The second close prints its line again but reports no second reason.
    client.CloseConnection();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Close UDP Connection\nClose UDP Connection\n");
    EXPECT_EQ(client.reasons, std::vector<int>{0});
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(client.SendBytesToServer("late", 4));  // nothing to send on: true, nothing sent
    // Silence is the expected result here, so the time-out is cut to 0.3 seconds.
    peer.socket.setReceiveTimeout(Poco::Timespan(0, 300000));
    EXPECT_THROW(peer.Receive(from), Poco::TimeoutException);
}

TEST(UdpTransport, SilenceLeavesAConnectionOpenWhileNotStarted) {
    Peer peer(pelorn_test::loopback(31, 3));
    Client client;
    unsigned port = peer.port();
    ASSERT_TRUE(client.OpenConnection(pelorn_test::loopback(31, 3), port));
    // 2.5 seconds is well past the silent second that closes a started channel, so the missing
    // SetStart is what keeps this one open.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_TRUE(client.reasons.empty());
}

TEST(UdpTransport, WatchdogClosesOnceAfterASilentSecondWhileStarted) {
    Peer peer(pelorn_test::loopback(31, 4));
    Client client;
    unsigned port = peer.port();
    ASSERT_TRUE(client.OpenConnection(pelorn_test::loopback(31, 4), port));
    client.SendBytesToServer("hello", 5);
    Poco::Net::SocketAddress from;
    ASSERT_EQ(peer.Receive(from), "hello");
    client.SetStart(true);

    // Datagrams every 200 ms keep a started channel open.
    testing::internal::CaptureStdout();
    auto quiet = std::chrono::steady_clock::now();
    // Eight steps of 200 ms last 1.6 seconds, longer than the silence allowed. The channel
    // survives only if arriving datagrams restart the count.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(200ms);
        peer.socket.sendTo("tick", 4, from);
        // Moved along with each datagram, so the wait is measured from the last one.
        quiet = std::chrono::steady_clock::now();
    }
    EXPECT_TRUE(client.reasons.empty());
    EXPECT_TRUE(client.IsConnected());

    ASSERT_TRUE(client.WaitUntil([&] { return !client.reasons.empty(); }, 4000ms));
    const double waited = SecondsSince(quiet);
    // Leaves time for a second close. The exact output and the single reason then show that the
    // watchdog acted once.
    std::this_thread::sleep_for(1500ms);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(waited, 0.9);
    EXPECT_LE(waited, 3.0);
    EXPECT_EQ(client.reasons, std::vector<int>{0});
    EXPECT_EQ(out, "Close UDP Connection\n");
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(client.SendBytesToServer("after", 5));
}

TEST(UdpTransport, AReadFailureClosesTheConnection) {
    Client client;
    unsigned port = 0;
    {
        // The peer exists just long enough to supply a port that was really free; after the block
        // nothing listens on it.
        Peer gone(pelorn_test::loopback(31, 5));
        port = gone.port();
        ASSERT_TRUE(client.OpenConnection(pelorn_test::loopback(31, 5), port));
    }
    // Datagrams to a closed port come back as "connection refused" on the next read or send.
    testing::internal::CaptureStdout();
    // The refusal may reach either a send or the receive thread, and not at once, so the loop
    // tries up to 20 times with at most 200 ms between. The wait's result is ignored because the
    // loop condition decides.
    for (int i = 0; i < 20 && client.IsConnected(); ++i) {
        client.SendBytesToServer("anyone?", 7);
        client.WaitUntil([&] { return !client.reasons.empty(); }, 200ms);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.reasons, std::vector<int>{0});
    EXPECT_THAT(out, HasSubstr("Connection refused"));
    EXPECT_THAT(out, HasSubstr("Close UDP Connection\n"));
}

TEST(UdpTransport, TwoClientsConnectingInOneSecondGetTheirOwnPorts) {
    Peer peer(pelorn_test::loopback(31, 6));
    Client a, b;
    unsigned port = peer.port();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(a.OpenConnection(pelorn_test::loopback(31, 6), port));
    ASSERT_TRUE(b.OpenConnection(pelorn_test::loopback(31, 6), port));
    testing::internal::GetCapturedStdout();

    a.SendBytesToServer("a", 1);
    b.SendBytesToServer("b", 1);
    Poco::Net::SocketAddress from1, from2;
    // The datagrams may arrive in either order. Each one is echoed to its own sender, so a client
    // must get its own letter back whichever came first.
    const std::string first = peer.Receive(from1);
    const std::string second = peer.Receive(from2);
    EXPECT_NE(from1.port(), from2.port());
    peer.socket.sendTo(first.data(), 1, from1);
    peer.socket.sendTo(second.data(), 1, from2);
    ASSERT_TRUE(a.WaitUntil([&] { return !a.messages.empty(); }));
    ASSERT_TRUE(b.WaitUntil([&] { return !b.messages.empty(); }));
    // Gives a wrongly delivered datagram time to arrive before the lists are compared in full.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.messages, std::vector<std::string>{"a"});
    EXPECT_EQ(b.messages, std::vector<std::string>{"b"});
}

TEST(UdpTransport, APortTakenByAClientOfTheSameSecondIsLeftToTheSystem) {
    Peer peer(pelorn_test::loopback(31, 7));
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Declared inside the loop so that both ports are given back before the next attempt.
        Client a, b;
        unsigned port = peer.port();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(a.OpenConnection(pelorn_test::loopback(31, 7), port));
        const std::vector<unsigned> first = PrintedPorts(testing::internal::GetCapturedStdout());
        testing::internal::CaptureStdout();
        ASSERT_TRUE(b.OpenConnection(pelorn_test::loopback(31, 7), port));
        const std::vector<unsigned> second = PrintedPorts(testing::internal::GetCapturedStdout());
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(second.empty());
        // Same second, same seed: b draws the port that a holds, never binds it, and lets the
        // system choose one. Every process draws alike within a second, so under a parallel
        // suite another test may hold the draw already: then a is the client left to the system
        // (and b may find the port free again).
        const unsigned drawn = first[0];
        // Different first draws mean that the clock moved to a new second between the two
        // connects, which proves nothing, so another attempt is made.
        if (second[0] != drawn) continue;
        // A list with the drawn port alone means that a bound it; a 0 after it means that a was
        // left to the system.
        const bool a_holds_it = first == std::vector<unsigned>{drawn};
        if (a_holds_it) {
            EXPECT_EQ(second, (std::vector<unsigned>{drawn, 0}));
        } else {
            EXPECT_EQ(first, (std::vector<unsigned>{drawn, 0}));
        }
        Client& left_to_the_system = a_holds_it ? b : a;
        left_to_the_system.SendBytesToServer("x", 1);
        Poco::Net::SocketAddress from;
        EXPECT_EQ(peer.Receive(from), "x");
        EXPECT_NE(from.port(), drawn);
        EXPECT_NE(from.port(), 0);
        return;
    }
    GTEST_SKIP() << "the clock changed its second between every pair of connects";
}

TEST(UdpTransport, ReopeningWhileAnotherThreadSendsIsSafe) {
    Peer peer(pelorn_test::loopback(31, 8));
    Client client;
    std::atomic<bool> stop{false};
    // Starts before the first open, so sends also meet the state without a connection and the
    // moments between a close and the next open.
    std::thread sender([&] {
        while (!stop) {
            client.SendBytesToServer("beat", 4);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 5; ++i) {
        unsigned port = peer.port();
        testing::internal::CaptureStdout();
        // A non-fatal check on purpose: leaving the test here would destroy the running sender
        // thread without a join and end the process.
        EXPECT_TRUE(client.OpenConnection(pelorn_test::loopback(31, 8), port));
        // Alternates the watchdog. The 50 ms that follow are far below its second, so each reason
        // must come from the explicit close.
        client.SetStart(i % 2 == 0);
        std::this_thread::sleep_for(50ms);
        client.CloseConnection();
        testing::internal::GetCapturedStdout();
    }
    stop = true;
    // Joined before the results are read and before client goes out of scope, as the thread uses
    // client by reference.
    sender.join();
    EXPECT_EQ(client.connected, 5);
    EXPECT_EQ(client.reasons, std::vector<int>(5, 0));
    EXPECT_TRUE(client.WaitForReceiveThreads(3000));
}

// A datagram to a port where nothing listens leaves an error on the socket that wakes the receive
// thread's poll. When a sender takes that error first, the receive thread is held between its
// wake-up and its read until the sender has released the client mutex; then it reads with the
// error gone and nothing there. That read must not wait for ever holding the mutex that the
// failed sender needs to close, which would stall every sender and close after it.
TEST(UdpTransport, AReadWhoseErrorASenderTookHoldsNothing) {
    const std::string address = pelorn_test::loopback(31, 9);
    // ReadWoken and ReadDone run on the receive thread, SendFailed on the thread whose send
    // failed. The gates force this order: woken opens, the second send takes the error, sendFailed
    // opens, the read runs, readDone opens, and the sender goes on to close.
    struct Probe : TransportProbe {
        void ReadWoken() override {
            // Holds the first wake-up alone; later ones pass because woken stays open.
            if (!armed || woken.IsOpen()) return;
            woken.Open();
            sendFailed.WaitFor(5000ms);
        }
        void ReadDone() override {
            if (armed) readDone.Open();
        }
        void SendFailed() override {
            if (!armed) return;
            sendFailed.Open();
            // The failed sender waits before its close, so a read that returns promptly opens
            // readDone well inside the 3 seconds.
            if (readDone.WaitFor(3000ms)) return;
            // The read waits with the mutex held: end it from the peer's address so that the
            // test fails instead of hanging.
            stuck = true;
            if (unstick) unstick();
        }
        std::atomic<bool> armed{false};
        std::atomic<bool> stuck{false};
        Gate woken, sendFailed, readDone;
        std::function<void()> unstick;
    } probe;

    Client client;
    unsigned port = 12347;  // nothing listens there
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client.OpenConnection(address, port));
    const std::vector<unsigned> printed = PrintedPorts(testing::internal::GetCapturedStdout());
    ASSERT_FALSE(printed.empty());
    const unsigned local = printed.back();
    // Set after the connection is open, because the local port to aim at is known only from the
    // printed lines.
    probe.unstick = [&] {
        // With a port chosen by the system there is no known target for the freeing datagram, so
        // the process is aborted rather than left hanging.
        if (local == 0) {
            std::fprintf(stderr, "the receive thread waits in its read under the client mutex\n");
            std::abort();
        }
        // Bound to port 12347 because the client's socket takes datagrams only from the address it
        // is connected to.
        Poco::Net::DatagramSocket from(Poco::Net::SocketAddress(address, 12347), false);
        from.sendTo("x", 1, Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(local)));
    };
    client.SetProbe(&probe);
    probe.armed = true;

    testing::internal::CaptureStdout();
    EXPECT_TRUE(client.SendBytesToServer("one", 3));  // refused later, by the kernel
    // The second send must wait for this gate. Sent earlier, it could take the error before the
    // poll had woken the receive thread, and the order under test would not occur.
    ASSERT_TRUE(probe.woken.WaitFor(3000ms));
    EXPECT_FALSE(client.SendBytesToServer("two", 3));  // finds the refusal
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(probe.stuck);
    EXPECT_THAT(out, HasSubstr("Connection refused"));
    EXPECT_THAT(out, HasSubstr("Close UDP Connection\n"));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(client.WaitUntil([&] { return !client.reasons.empty(); }));
    // Both the failed sender and the receive thread could report the end, so a little time is left
    // for a second reason before the list is compared.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.reasons, std::vector<int>{0});
    client.SetProbe(nullptr);
}

// A datagram of no bytes is a datagram, not an end of stream: it is counted and passed over, and
// the connection goes on.
TEST(UdpTransport, AnEmptyDatagramIsCountedAndPassedOver) {
    Peer peer(pelorn_test::loopback(31, 10));
    Client client;
    unsigned port = peer.port();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client.OpenConnection(pelorn_test::loopback(31, 10), port));
    client.SendBytesToServer("hello", 5);
    Poco::Net::SocketAddress from;
    ASSERT_EQ(peer.Receive(from), "hello");
    client.SetStart(true);
    // These three must not reach OnMessage, so "after" is the one message recorded in the end.
    for (int i = 0; i < 3; ++i) peer.socket.sendTo("", 0, from);
    peer.socket.sendTo("after", 5, from);
    ASSERT_TRUE(client.WaitUntil([&] { return !client.messages.empty(); }));
    // Empty datagrams every half second keep a started channel from the watchdog, too.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(500ms);
        peer.socket.sendTo("", 0, from);
    }
    // Lets the last empty datagram arrive before the counts are read.
    std::this_thread::sleep_for(200ms);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Close UDP Connection"), std::string::npos);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_TRUE(client.reasons.empty());
    // Three sent before "after" and four in the loop make 7.
    EXPECT_EQ(client.EmptyDatagrams(), 7u);
    std::lock_guard<std::mutex> lock(client.m);
    EXPECT_EQ(client.messages, std::vector<std::string>{"after"});
}

// A close that hands the socket to its receive thread touches it no more: here the receive thread
// has ended and released it before the close returns.
TEST(UdpTransport, ACloseTouchesNothingOnceTheReceiveThreadHasTheSocket) {
    struct Probe : TransportProbe {
        // Holds the close at the point of handing over until the receive thread has ended. Any
        // later use of the socket by the close would then meet one already released.
        void HandedOver() override { ended_in_time = ended.WaitFor(3000ms); }
        void ReceiveEnded() override { ended.Open(); }
        std::atomic<bool> ended_in_time{false};
        Gate ended;
    } probe;
    Peer peer(pelorn_test::loopback(31, 11));
    Client client;
    client.SetProbe(&probe);
    unsigned port = peer.port();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client.OpenConnection(pelorn_test::loopback(31, 11), port));
    client.CloseConnection();
    testing::internal::GetCapturedStdout();
    // False if the receive thread could not finish within 3 seconds while the close was held, for
    // example because it waited for something the close still kept.
    EXPECT_TRUE(probe.ended_in_time);
    EXPECT_TRUE(client.WaitForReceiveThreads(3000));
    // Taken off once the receive thread has ended. client is also destroyed before probe, so no
    // callback can reach a dead probe.
    client.SetProbe(nullptr);
}

// A sender preempted in the middle of its send (held here where it hands its bytes to the socket)
// holds nobody back: another sender's datagram goes out meanwhile, and a close and a reopen
// proceed. The held send ends on the socket it took, which stays open until then and is released
// after; it closes nothing, the new connection least of all.
TEST(UdpTransport, ASenderHeldInItsSendHoldsNeitherSendersNorACloseBack) {
    struct Probe : TransportProbe {
        void Transmitting(const void* data, long length) override {
            if (std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)) != "held") return;
            holding.Open();
            release.WaitFor(5000ms);
        }
        Gate holding, release;
    } probe;
    const std::string address = pelorn_test::loopback(105, 1);
    Peer peer(address);
    Client client;
    client.SetProbe(&probe);
    const long before = OpenSockets();
    unsigned port = peer.port();
    ASSERT_TRUE(client.OpenConnection(address, port));

    std::atomic<bool> held_sent{false};
    std::thread held([&] { held_sent = client.SendBytesToServer("held", 4); });
    ASSERT_TRUE(probe.holding.WaitFor(3000ms));
    Gate free_done;
    std::thread other([&] {
        client.SendBytesToServer("free", 4);
        free_done.Open();
    });
    const bool free_in_time = free_done.WaitFor(2000ms);
    Poco::Net::SocketAddress first;
    const std::string first_seen = free_in_time ? peer.Receive(first) : std::string();

    const auto closing = std::chrono::steady_clock::now();
    client.CloseConnection();
    const double close_took = SecondsSince(closing);
    port = peer.port();
    const bool reopened = client.OpenConnection(address, port);
    const double reopen_took = SecondsSince(closing);
    EXPECT_TRUE(client.SendBytesToServer("new", 3));
    Poco::Net::SocketAddress second;
    const std::string second_seen = peer.Receive(second);

    probe.release.Open();
    held.join();
    other.join();
    EXPECT_TRUE(free_in_time) << "a sender waited for another one's send";
    EXPECT_EQ(first_seen, "free");
    EXPECT_LT(close_took, 1.0);
    EXPECT_TRUE(reopened);
    EXPECT_LT(reopen_took, 1.5);
    EXPECT_EQ(second_seen, "new");
    EXPECT_NE(second.port(), first.port());
    // The held send goes out on the socket it took, which only the close's reading half was shut
    // of; the new connection is left alone.
    EXPECT_TRUE(held_sent);
    EXPECT_TRUE(client.SendBytesToServer("still", 5));
    Poco::Net::SocketAddress late, still;
    EXPECT_EQ(peer.Receive(late), "held");
    EXPECT_EQ(late.port(), first.port());
    EXPECT_EQ(peer.Receive(still), "still");
    EXPECT_EQ(still.port(), second.port());
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(client.reasons, std::vector<int>{0});
    // Only the new connection's socket is open: the held one was released with its send.
    EXPECT_EQ(OpenSockets(), before + 1);
    client.SetProbe(nullptr);
}

}  // namespace
