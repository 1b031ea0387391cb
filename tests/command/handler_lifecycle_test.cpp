// Connecting and disconnecting the command-channel handler, again and again: what a closed
// connection leaves behind (queued replies, threads, stacks, descriptors), read from /proc.

#include "controller/flat_connection.hpp"
#include "controller/ndk_handler.hpp"
#include "gate.hpp"
#include "loopback.hpp"
#include "proc_figures.hpp"
#include "raw_controller.hpp"

#include <Poco/Event.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>

namespace {

using ArvennLink::CNDKHandler;
using ArvennLink::CNDKMessage;
using wire::Bytes;
using wire::Eventually;
using wire::Packet;
using namespace std::chrono_literals;

const std::string kDispatchName = CNDKHandler::kDispatchThreadName;

void Feed(CNDKHandler& handler, const Bytes& bytes)
{
    CNDKMessage message(bytes.data(), static_cast<long>(bytes.size()));
    handler.OnMessage(message);
}

// Lets a test occupy the handler's dispatch thread object, so that starting it fails.
class OccupiedHandler : public CNDKHandler {
public:
    using CNDKHandler::DispatchThread;
};

class ProbedHandler : public CNDKHandler {
public:
    using CNDKHandler::SetCommandProbe;
};

class Blocker : public Poco::Runnable {
public:
    void run() override { release.wait(); }
    Poco::Event release;
};

// Each thread left unjoined keeps its stack mapped (two mappings with its guard). The virtual
// size may also grow by an allocator arena (64 MiB reserved) when threads happen to allocate at
// once on a busy machine, and a sanitizer's allocator maps a few regions of its own.
void ExpectFlat(const proc::Figures& before, const proc::Figures& after)
{
    EXPECT_LE(after.stacks, before.stacks + 1);
    EXPECT_LT(after.maps - before.maps, 32);
    EXPECT_LT(after.vm_size_kb - before.vm_size_kb, 2 * 64 * 1024);
}

TEST(HandlerLifecycle, AReplyStillQueuedAtTheDisconnectNeverSetsTheId)
{
    struct Probe : ArvennLink::CommandProbe {
        void Disconnecting() override { stopped.Open(); }
        pelorn_test::Gate stopped;
    } probe;
    auto handler = std::make_unique<ProbedHandler>();
    handler->SetCommandProbe(&probe);
    handler->OnConnected();
    Feed(*handler, Packet(1, {42}));
    ASSERT_TRUE(Eventually([&] { return handler->GetConnectionId() == 42; }));

    std::future<void> disconnect;
    {
        // The dispatch thread is held on a record while a handshake reply waits behind it, until
        // the disconnect has stopped the receive path and the queue.
        Poco::Mutex::ScopedLock hold(handler->GetMonitoringData().Mutex());
        Feed(*handler, wire::Concat({Packet(101, Bytes(517, 1)), Packet(1, {43})}));
        ASSERT_TRUE(Eventually([&] { return handler->GetQueuedMessages() == 1; }));
        disconnect = std::async(std::launch::async,
                                [&] { handler->OnDisconnect(ArvennLink::NDKReceiveFailure); });
        ASSERT_TRUE(probe.stopped.WaitFor(10s));
    }
    ASSERT_EQ(disconnect.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(handler->GetConnectionId(), 0xFF);
    EXPECT_EQ(handler->GetQueuedMessages(), 0);
    EXPECT_EQ(handler->GetMonitoringData().ReadAt<std::uint8_t>(0), 0);

    // Nor at the next connection, before its own handshake: a message fed after the connect is
    // dispatched after anything that could still have been waiting.
    handler->OnConnected();
    Feed(*handler, Packet(77, {3}));
    ASSERT_TRUE(Eventually([&] { return handler->GetRobotSystem() == 3; }));
    EXPECT_EQ(handler->GetConnectionId(), 0xFF);
    Feed(*handler, Packet(1, {44}));
    EXPECT_TRUE(Eventually([&] { return handler->GetConnectionId() == 44; }));
}

TEST(HandlerLifecycle, ADispatchThreadThatCannotStartLeavesTheHandlerNotConnected)
{
    OccupiedHandler handler;
    Blocker blocker;
    handler.DispatchThread().start(blocker);

    EXPECT_THROW(handler.OnConnected(), Poco::SystemException);
    EXPECT_FALSE(handler.IsConnected());
    Feed(handler, Packet(102, {1}));
    EXPECT_EQ(handler.GetRobotState(), 15);
    ArvennLink::_GPIO_SETOUTPUT output{0, 1, 0, 3, 1.0f};
    EXPECT_FALSE(handler.SendGpioOutputCommand(&output));

    // Through the transport: the open fails and leaves nothing connected.
    {
        wire::RawController controller(pelorn_test::loopback(160, 1));
        testing::internal::CaptureStdout();
        EXPECT_FALSE(_open_connection(&handler, controller.Address().c_str(), 12345));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("thread already running"), std::string::npos) << printed;
        EXPECT_FALSE(handler.IsConnected());
    }

    blocker.release.set();
    handler.DispatchThread().join();
    handler.OnConnected();
    EXPECT_TRUE(handler.IsConnected());
    Feed(handler, Packet(77, {4}));
    EXPECT_TRUE(Eventually([&] { return handler.GetRobotSystem() == 4; }));
}

TEST(HandlerLifecycle, ASecondConnectWithoutADisconnectKeepsTheRunningThread)
{
    auto handler = std::make_unique<CNDKHandler>();
    handler->OnConnected();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(handler->OnConnected());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(proc::ThreadsNamedCome(kDispatchName, 1));
    Feed(*handler, Packet(77, {6}));
    EXPECT_TRUE(Eventually([&] { return handler->GetRobotSystem() == 6; }));
}

TEST(HandlerLifecycle, ReconnectingTheSameHandlerLeavesNoThreadOrStackBehind)
{
    auto handler = std::make_unique<CNDKHandler>();
    auto round = [&](int i) {
        handler->OnConnected();
        // The dispatch thread has served a message and waits in its queue when the
        // disconnect comes, which is when an unjoined thread used to be left behind.
        const auto system = static_cast<unsigned char>(1 + i % 2);
        Feed(*handler, Packet(77, {system}));
        ASSERT_TRUE(Eventually([&] { return handler->GetRobotSystem() == system; }));
        ASSERT_TRUE(proc::ThreadsNamedCome(kDispatchName, 1));
        handler->OnDisconnect(ArvennLink::NDKNormalDisconnection);
    };
    for (int i = 0; i < 20; ++i)
        round(i);
    const proc::Figures before = proc::Read();
    for (int i = 0; i < 300; ++i) {
        round(i);
        if (HasFatalFailure())
            return;
    }
    const proc::Figures after = proc::Read();
    std::cout << "before: " << proc::Describe(before) << "\nafter:  " << proc::Describe(after) << std::endl;
    EXPECT_TRUE(proc::ThreadsNamedCome(kDispatchName, 0));
    EXPECT_EQ(after.threads, before.threads);
    ExpectFlat(before, after);
}

TEST(HandlerLifecycle, ReopeningTheSameHandleHundredsOfTimesKeepsTheProcessFlat)
{
    wire::RawController controller(pelorn_test::loopback(160, 2));
    wire::AnswerOpening(controller, 9);
    CNDKHandler* h = _CreateRobotControl();
    auto round = [&] {
        ASSERT_TRUE(_open_connection(h, controller.Address().c_str(), 12345));
        ASSERT_TRUE(proc::ThreadsNamedCome(kDispatchName, 1));
        ASSERT_TRUE(_close_connection(h));
        ASSERT_TRUE(proc::ThreadsNamedCome(kDispatchName, 0));
    };
    // The transport keeps its last five sockets; their receive threads end within a second.
    for (int i = 0; i < 10; ++i)
        round();
    std::this_thread::sleep_for(1500ms);
    const proc::Figures before = proc::Read();
    for (int i = 0; i < 100 && !HasFatalFailure(); ++i)
        round();
    std::this_thread::sleep_for(1500ms);
    const proc::Figures after = proc::Read();
    _DestroyRobotControl(h);
    std::cout << "before: " << proc::Describe(before) << "\nafter:  " << proc::Describe(after) << std::endl;
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.fds, before.fds);
    ExpectFlat(before, after);
}

} // namespace
