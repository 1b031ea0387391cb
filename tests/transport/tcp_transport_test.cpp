/*
 * Runs the TCP client against real listening sockets in the same process and checks what it
 * reports, sends and closes, besides how a message owns its bytes. A test opens a listener on its
 * own loopback host, connects a recording client, and accepts the other end to play the
 * controller. The client's callbacks store their results under one mutex and signal a condition
 * variable, so the test thread waits for a result instead of guessing a delay. Where timing
 * matters, elapsed seconds or gates at a probe point tell one behaviour from another.
 */
#include "controller/socket/ndk_client.hpp"
#include "controller/socket/ndk_message.hpp"

#include <sys/socket.h>

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Thread.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "gate.hpp"
#include "loopback.hpp"
#include "proc_figures.hpp"

namespace {

using namespace std::chrono_literals;
using ArvennLink::CNDKClient;
using ArvennLink::CNDKMessage;
using ArvennLink::NDKClientDisconnection;
using ArvennLink::TransportProbe;
using pelorn_test::Gate;
using testing::HasSubstr;

class Client : public CNDKClient {
public:
    // The receive thread must have ended before this body returns: its callbacks use the mutex,
    // the condition variable and the overrides, which are gone once the base destructor runs.
    ~Client() override {
        CloseConnection();
        WaitForReceiveThreads();
    }

    // The predicate runs with m held, so it may read the records directly but must not lock m
    // itself. On a time-out the result is the predicate's last value.
    template <class Pred>
    bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, timeout, [&] { return pred(); });
    }

    using CNDKClient::KeptSocketCount;

    // Guards the records below, which the callbacks write while a test may be waiting on them.
    std::mutex m;
    std::condition_variable cv;
    int connected = 0;
    std::vector<int> reasons;
    std::string received;
    std::vector<int> chunks;

protected:
    void OnConnected() override {
        std::lock_guard<std::mutex> lock(m);
        ++connected;
        cv.notify_all();
    }
    // TCP keeps no message boundaries, so the bytes are joined into one string, while chunks keeps
    // the length of each delivery for the test that checks how arrivals are cut.
    void OnMessage(CNDKMessage& message) override {
        std::lock_guard<std::mutex> lock(m);
        received.append(reinterpret_cast<const char*>(message.GetBuffer()), static_cast<std::size_t>(message.GetLength()));
        chunks.push_back(message.GetLength());
        cv.notify_all();
    }
    // Reasons are kept as plain numbers in order of arrival, so a test can compare the whole
    // history and notice an extra or missing report.
    void OnDisconnect(NDKClientDisconnection reason) override {
        std::lock_guard<std::mutex> lock(m);
        reasons.push_back(reason);
        cv.notify_all();
    }
};

// The controller's side: a listening socket on the test's own loopback address.
struct Peer {
    // Port 0 lets the kernel pick a free port; port() reads back the one chosen.
    explicit Peer(const std::string& ip) : ip(ip), server(Poco::Net::SocketAddress(ip, 0)) {}
    unsigned port() const { return server.address().port(); }
    // The poll bounds the wait to five seconds: a client that never connects makes the test fail
    // by exception instead of blocking in accept.
    Poco::Net::StreamSocket Accept() {
        if (!server.poll(Poco::Timespan(5, 0), Poco::Net::Socket::SELECT_READ)) throw std::runtime_error("no connection");
        return server.acceptConnection();
    }
    // Loops because one read may return only part of what was sent: "hello" and " world" can
    // arrive as 5 and 6 bytes or as 11. The result is shorter than n if the other end closes
    // first, and may be longer, since a read takes whatever is there up to 4096 bytes. Five silent
    // seconds throw.
    std::string Read(std::size_t n, Poco::Net::StreamSocket& s) {
        std::string out;
        s.setReceiveTimeout(Poco::Timespan(5, 0));
        char buf[4096];
        while (out.size() < n) {
            const int got = s.receiveBytes(buf, sizeof buf);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    std::string ip;
    Poco::Net::ServerSocket server;
};

double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(NDKMessage, CopiesOwnTheirBytes) {
    CNDKMessage empty;
    EXPECT_EQ(empty.GetBuffer(), nullptr);
    EXPECT_EQ(empty.GetLength(), 0);
    // A length of zero yields no buffer even though the pointer is valid.
    CNDKMessage zero("abc", 0);
    EXPECT_EQ(zero.GetBuffer(), nullptr);

    CNDKMessage a("hello", 5);
    CNDKMessage b(a);
    CNDKMessage c;
    c = a;
    // Changes the source after both copies were made; storage shared with b or c would now read
    // "jello".
    a.GetBuffer()[0] = 'j';
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.GetBuffer()), 5), "hello");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c.GetBuffer()), 5), "hello");
    // Self-assignment must keep the bytes, which an assignment that frees its buffer before
    // copying would lose.
    c = c;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c.GetBuffer()), 5), "hello");
    c.SetBuffer("xy", 2);
    EXPECT_EQ(c.GetLength(), 2);
    c.SetBuffer(nullptr, 0);
    EXPECT_EQ(c.GetBuffer(), nullptr);
}

TEST(TcpTransport, RefusedConnectPrintsTwoLinesAndReturnsFalse) {
    Client client;
    unsigned port = 12345;  // nothing listens on this address
    testing::internal::CaptureStdout();
    EXPECT_FALSE(client.OpenConnection(pelorn_test::loopback(30, 2), port));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Connection refused"));
    EXPECT_THAT(out, HasSubstr("\nConnect Failed Please check network state : Connection refused\n"));
    EXPECT_EQ(client.connected, 0);
    EXPECT_TRUE(client.IsConnected());  // the socket object stays current and kept
    EXPECT_EQ(client.KeptSocketCount(), 1u);
    EXPECT_TRUE(client.reasons.empty());
}

TEST(TcpTransport, BeforeAnyConnectionSendsSucceedAndAddressIsUntouched) {
    Client client;
    CNDKMessage message("abc", 3);
    EXPECT_TRUE(client.SendMessageToServer(message));
    EXPECT_FALSE(client.IsConnected());
    std::string ip = "unchanged";
    unsigned port = 77;
    client.GetIpAndPort(ip, port);
    EXPECT_EQ(ip, "unchanged");
    EXPECT_EQ(port, 77u);
    EXPECT_TRUE(client.reasons.empty());
}

TEST(TcpTransport, ExchangesDataAndCutsLargeArrivalsIntoReads) {
    Peer peer(pelorn_test::loopback(30, 3));
    Client client;
    unsigned port = peer.port();
    ASSERT_TRUE(client.OpenConnection(pelorn_test::loopback(30, 3), port));
    Poco::Net::StreamSocket s = peer.Accept();
    EXPECT_EQ(client.connected, 1);

    std::string ip;
    unsigned local = 0;
    client.GetIpAndPort(ip, local);
    // The address reported is the client's own end of the connection, hence the comparison with
    // the peer address of the accepted socket and not with the listener.
    EXPECT_EQ(ip, s.peerAddress().host().toString());
    EXPECT_EQ(local, s.peerAddress().port());

    CNDKMessage hello("hello", 5);
    EXPECT_TRUE(client.SendMessageToServer(hello));
    EXPECT_TRUE(client.SendBytesToServer(" world", 6));
    EXPECT_EQ(peer.Read(11, s), "hello world");

    std::string big(10000, '\0');
    // The period of 251 does not divide 4096 (the remainder is 80), so a lost, repeated or swapped
    // block of 4096 bytes would break the pattern and show in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
    s.sendBytes(big.data(), static_cast<int>(big.size()));
    ASSERT_TRUE(client.WaitUntil([&] { return client.received.size() >= big.size(); }));
    std::lock_guard<std::mutex> lock(client.m);
    EXPECT_EQ(client.received, big);
    // With at most 4096 bytes a read, 10000 bytes need at least three: 4096 + 4096 + 1808. More
    // are allowed, as the data may arrive in smaller pieces.
    EXPECT_GE(client.chunks.size(), 3u);
    for (int n : client.chunks) EXPECT_LE(n, 4096);
    EXPECT_TRUE(client.reasons.empty());
}

TEST(TcpTransport, SilenceOfTwoSecondsClosesWithReason4ButOneSecondDoesNot) {
    Peer peer(pelorn_test::loopback(30, 4));
    Client client;
    unsigned port = peer.port();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(client.OpenConnection(pelorn_test::loopback(30, 4), port));
    Poco::Net::StreamSocket s = peer.Accept();

    // Silent for a second and a bit (the poll runs out, the read then waits), then data.
    std::this_thread::sleep_for(1300ms);
    s.sendBytes("ping", 4);
    ASSERT_TRUE(client.WaitUntil([&] { return client.received == "ping"; }, 2000ms));
    EXPECT_TRUE(client.reasons.empty());

    const auto quiet = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.WaitUntil([&] { return !client.reasons.empty(); }, 6000ms));
    const double waited = SecondsSince(quiet);
    const std::string out = testing::internal::GetCapturedStdout();
    // The lower bound lies above one second, so a client that gave up after its first silent wait
    // would fail; the upper one leaves room for a loaded machine.
    EXPECT_GE(waited, 1.5);
    EXPECT_LE(waited, 4.5);
    EXPECT_EQ(client.reasons, std::vector<int>{4});
    EXPECT_THAT(out, HasSubstr("Timeout"));
    // The peer sees the connection go.
    char c;
    s.setReceiveTimeout(Poco::Timespan(3, 0));
    // Zero bytes means an orderly end of the stream; a connection left open would throw after the
    // three seconds.
    EXPECT_EQ(s.receiveBytes(&c, 1), 0);
}

TEST(TcpTransport, PeerCloseGivesReason4AndLaterSendsFailWithReason3) {
    Peer peer(pelorn_test::loopback(30, 5));
    Client client;
    unsigned port = peer.port();
    ASSERT_TRUE(client.OpenConnection(pelorn_test::loopback(30, 5), port));
    {
        Poco::Net::StreamSocket s = peer.Accept();
        s.close();
    }
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.WaitUntil([&] { return !client.reasons.empty(); }, 3000ms));
    // Silence also gives reason 4, so only the time shows that the close itself was noticed,
    // before the two silent seconds could pass.
    EXPECT_LT(SecondsSince(closed), 1.5);
    EXPECT_EQ(client.reasons, std::vector<int>{4});

    CNDKMessage message("x", 1);
    EXPECT_FALSE(client.SendMessageToServer(message));
    std::lock_guard<std::mutex> lock(client.m);
    // Read without waiting: the failed send has to report its reason 3 before it returns.
    EXPECT_EQ(client.reasons, (std::vector<int>{4, 3}));
}

TEST(TcpTransport, ClosesReportTheirReasonsAndSixConnectionsKeepFiveSockets) {
    Peer peer(pelorn_test::loopback(30, 6));
    Client client;
    // Holds the accepted ends open, so that the closes come from the client alone.
    std::vector<Poco::Net::StreamSocket> accepted;
    for (int i = 0; i < 6; ++i) {
        unsigned port = peer.port();
        ASSERT_TRUE(client.OpenConnection(pelorn_test::loopback(30, 6), port)) << i;
        accepted.push_back(peer.Accept());
        if (i % 2)
            client.CloseConnection();
        else
            client.CloseConnectionToNewConnection();
        EXPECT_LE(client.KeptSocketCount(), 5u);
    }
    EXPECT_EQ(client.KeptSocketCount(), 5u);
    EXPECT_EQ(client.connected, 6);
    // Even rounds close for a new connection and give 2, odd rounds close plainly and give 0.
    EXPECT_EQ(client.reasons, (std::vector<int>{2, 0, 2, 0, 2, 0}));
    // A closed connection is seen as closed by the peer, and nothing more is reported.
    char c;
    accepted.back().setReceiveTimeout(Poco::Timespan(3, 0));
    EXPECT_EQ(accepted.back().receiveBytes(&c, 1), 0);
    // Leaves time for a late second report from a receive thread, which would raise the count
    // above six.
    std::this_thread::sleep_for(300ms);
    std::lock_guard<std::mutex> lock(client.m);
    EXPECT_EQ(client.reasons.size(), 6u);
}

TEST(TcpTransport, DestructionWhileDataFlowsIsClean) {
    Peer peer(pelorn_test::loopback(30, 7));
    Poco::Net::StreamSocket s;
    // The peer sends without a pause, so that the receive thread never sees a silent second,
    // until a send fails or the test ends.
    struct Sender {
        explicit Sender(Poco::Net::StreamSocket& s) : s(s) {}
        // Also runs when an assertion leaves the test early, where a thread still joinable would
        // terminate the process. The sender is declared after the socket it refers to, so it is
        // joined while that socket still exists.
        ~Sender() {
            keep = false;
            if (thread.joinable()) thread.join();
        }
        void Start() {
            // Once the client stops reading, the socket buffers can fill and a send would block;
            // the time-out bounds that, and with it the join.
            s.setSendTimeout(Poco::Timespan(5, 0));
            thread = std::thread([this] {
                const std::string chunk(4096, 'q');
                try {
                    while (keep) s.sendBytes(chunk.data(), static_cast<int>(chunk.size()), MSG_NOSIGNAL);
                } catch (const Poco::TimeoutException&) {
                } catch (const Poco::Exception&) {
                    // Set only for errors other than a time-out, whose handler must come first
                    // because it is the derived type. MSG_NOSIGNAL makes a send on a broken
                    // connection fail with an error instead of raising SIGPIPE.
                    refused = true;
                }
            });
        }
        Poco::Net::StreamSocket& s;
        std::atomic<bool> keep{true};
        std::atomic<bool> refused{false};
        std::thread thread;
    } sender(s);
    {
        Client client;
        unsigned port = peer.port();
        ASSERT_TRUE(client.OpenConnection(pelorn_test::loopback(30, 7), port));
        s = peer.Accept();
        sender.Start();
        // More than 50000 bytes is over twelve chunks of 4096, so the client is destroyed in
        // mid-stream and not before the flow has begun.
        ASSERT_TRUE(client.WaitUntil([&] { return client.received.size() > 50000; }));
        ASSERT_TRUE(proc::ThreadsNamedCome("pelorn-tcp-recv", 1, 5000ms));
    }
    // Its receive thread is gone with the client, and the peer's sends are refused.
    EXPECT_TRUE(proc::ThreadsNamedCome("pelorn-tcp-recv", 0, 5000ms));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!sender.refused && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(sender.refused);
}

// After a silent second the receive thread reads with a one-second time-out. While that read
// waits, a send must go out at once: the receive thread is held just before its read until the
// send has returned, and a read made under the client mutex would keep the send waiting.
TEST(TcpTransport, ASendIsNeverStalledBehindAWaitingRead) {
    struct Probe : TransportProbe {
        void Reading() override {
            // Only the first read is held; later ones pass, or the answer at the end would be
            // delayed.
            if (reading.IsOpen()) return;
            reading.Open();
            // If the send needed something this thread holds, it could not return before this wait
            // ran out, and stalled would become true.
            stalled = !sent.WaitFor(3000ms);
        }
        std::atomic<bool> stalled{false};
        Gate reading, sent;
    } probe;

    Peer peer(pelorn_test::loopback(30, 8));
    Client client;
    // Set before the connection opens, so the first read cannot slip past the probe. The probe is
    // declared before the client and so outlives its receive thread.
    client.SetProbe(&probe);
    unsigned port = peer.port();
    ASSERT_TRUE(client.OpenConnection(pelorn_test::loopback(30, 8), port));
    Poco::Net::StreamSocket s = peer.Accept();

    ASSERT_TRUE(probe.reading.WaitFor(5000ms));  // the poll's silent second has passed
    const bool result = client.SendBytesToServer("stop", 4);
    probe.sent.Open();
    EXPECT_TRUE(result);
    EXPECT_FALSE(probe.stalled);
    EXPECT_EQ(peer.Read(4, s), "stop");
    // The read that waited goes on and takes the answer.
    s.sendBytes("ok", 2);
    EXPECT_TRUE(client.WaitUntil([&] { return client.received == "ok"; }, 3000ms));
    EXPECT_TRUE(client.reasons.empty());
    client.SetProbe(nullptr);
}

TEST(TcpTransport, TheReceiveThreadCarriesItsName) {
    Peer peer(pelorn_test::loopback(30, 9));
    Client client;
    unsigned port = peer.port();
    ASSERT_TRUE(client.OpenConnection(pelorn_test::loopback(30, 9), port));
    // The thread names itself as it begins.
    const auto until = std::chrono::steady_clock::now() + 2s;
    // Polls because OpenConnection may return before the new thread has set its name. The name has
    // 15 characters, the most Linux keeps for a thread, so a longer one would not match.
    while (proc::ThreadsNamed("pelorn-tcp-recv") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(proc::ThreadsNamed("pelorn-tcp-recv"), 1);
}

}  // namespace
