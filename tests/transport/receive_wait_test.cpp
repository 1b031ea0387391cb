// The receive loops of both transports wait on their sockets with nothing of their own: while they
// wait, wake for data and run out their one-second waits, the process's descriptors are the
// connection's sockets and nothing else, and a close still ends a loop at once.

#include "controller/socket/ndk_client.hpp"
#include "controller/socket/ndk_client_udp.hpp"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include "loopback.hpp"
#include "proc_figures.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class UdpClient : public ArvennLink::CNDKClientUDP {
public:
    ~UdpClient() override {
        if (IsConnected()) CloseConnection();
        WaitForReceiveThreads();
    }
    std::atomic<int> messages{0};
    std::atomic<int> disconnects{0};

protected:
    void OnConnected() override {}
    void OnMessage(ArvennLink::CNDKMessage&) override { ++messages; }
    void OnDisconnect(ArvennLink::NDKClientDisconnectionUDP) override { ++disconnects; }
};

class TcpClient : public ArvennLink::CNDKClient {
public:
    ~TcpClient() override {
        CloseConnection();
        WaitForReceiveThreads();
    }
    std::atomic<long> received{0};
    std::atomic<int> disconnects{0};

protected:
    void OnConnected() override {}
    void OnMessage(ArvennLink::CNDKMessage& message) override { received += message.GetLength(); }
    void OnDisconnect(ArvennLink::NDKClientDisconnection) override { ++disconnects; }
};

long OpenDescriptors() { return proc::CountEntries("/proc/self/fd"); }

// The fewest and the most descriptors open while `drive` runs, counted every 2 ms.
std::pair<long, long> DescriptorRangeWhile(const std::function<void()>& drive) {
    std::atomic<bool> done{false};
    long fewest = OpenDescriptors();
    long most = fewest;
    std::thread driver([&] {
        drive();
        done = true;
    });
    while (!done) {
        const long now = OpenDescriptors();
        fewest = std::min(fewest, now);
        most = std::max(most, now);
        std::this_thread::sleep_for(2ms);
    }
    driver.join();
    return {fewest, most};
}

// Bursts of data that wake the loop, with a silence between them in which its one-second wait
// runs out (short of what would close either channel).
void Drive(const std::function<void()>& send_one) {
    for (int burst = 0; burst < 2; ++burst) {
        for (int i = 0; i < 30; ++i) {
            send_one();
            std::this_thread::sleep_for(10ms);
        }
        if (burst == 0) std::this_thread::sleep_for(1300ms);
    }
}

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Seconds from a close to the end of the receive thread, the close made as soon as `handled`:
// the loop has just begun a wait of a second then, which the close must cut short.
template <class Client>
double CloseJustAfter(Client& client, const std::function<bool()>& handled) {
    const auto sent = Clock::now();
    while (!handled() && SecondsSince(sent) < 3.0) std::this_thread::sleep_for(1ms);
    const auto closing = Clock::now();
    client.CloseConnection();
    EXPECT_TRUE(client.WaitForReceiveThreads(3000));
    return SecondsSince(closing);
}

TEST(ReceiveWait, TheUdpLoopHoldsNoDescriptorOfItsOwnAndACloseEndsItAtOnce) {
    const std::string address = pelorn_test::loopback(106, 1);
    Poco::Net::DatagramSocket peer(Poco::Net::SocketAddress(address, 0));
    peer.setReceiveTimeout(Poco::Timespan(3, 0));
    UdpClient client;
    const long before = OpenDescriptors();
    unsigned port = peer.address().port();
    ASSERT_TRUE(client.OpenConnection(address, port));
    ASSERT_TRUE(client.SendBytesToServer("hello", 5));
    char buffer[16];
    Poco::Net::SocketAddress from;
    ASSERT_EQ(peer.receiveFrom(buffer, sizeof buffer, from), 5);

    const auto [fewest, most] = DescriptorRangeWhile([&] { Drive([&] { peer.sendTo("tick", 4, from); }); });
    EXPECT_EQ(fewest, before + 1);
    EXPECT_EQ(most, before + 1) << "the receive loop opened a descriptor of its own while it waited";
    EXPECT_EQ(client.messages, 60);
    EXPECT_EQ(client.disconnects, 0);

    peer.sendTo("last", 4, from);
    EXPECT_LT(CloseJustAfter(client, [&] { return client.messages == 61; }), 0.8);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(ReceiveWait, TheTcpLoopHoldsNoDescriptorOfItsOwnAndACloseEndsItAtOnce) {
    const std::string address = pelorn_test::loopback(106, 2);
    Poco::Net::ServerSocket server(Poco::Net::SocketAddress(address, 0));
    TcpClient client;
    const long before = OpenDescriptors();
    unsigned port = server.address().port();
    ASSERT_TRUE(client.OpenConnection(address, port));
    ASSERT_TRUE(server.poll(Poco::Timespan(5, 0), Poco::Net::Socket::SELECT_READ));
    Poco::Net::StreamSocket peer = server.acceptConnection();

    // The client's socket and the one accepted for it.
    const auto [fewest, most] = DescriptorRangeWhile([&] { Drive([&] { peer.sendBytes("tick", 4); }); });
    EXPECT_EQ(fewest, before + 2);
    EXPECT_EQ(most, before + 2) << "the receive loop opened a descriptor of its own while it waited";
    EXPECT_EQ(client.received, 240);
    EXPECT_EQ(client.disconnects, 0);

    peer.sendBytes("last", 4);
    EXPECT_LT(CloseJustAfter(client, [&] { return client.received == 244; }), 0.8);
}

}  // namespace
