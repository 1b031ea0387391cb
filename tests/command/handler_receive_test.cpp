// The receive path, dispatch thread and disconnect of the command-channel handler, fed with
// bytes through OnMessage; no socket is involved.

#include "controller/ndk_handler.hpp"
#include "proc_figures.hpp"
#include "wire.hpp"
#include "gate.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

namespace {

using ArvennLink::CNDKHandler;
using ArvennLink::CNDKMessage;
using wire::Bytes;
using wire::Eventually;
using wire::Packet;

// Opens the gate of a command code when its packet is about to go out: the command has reset
// the events it waits on by then, so an answer fed from here on is its own.
class SendGates : public ArvennLink::TransportProbe {
public:
    explicit SendGates(std::initializer_list<std::uint16_t> codes)
    {
        for (auto code : codes)
            gates_[code];
    }
    void Sending(const void* packet, long length) override
    {
        if (length < 7)
            return;
        const auto* bytes = static_cast<const unsigned char*>(packet);
        const auto gate = gates_.find(static_cast<std::uint16_t>(bytes[5] | bytes[6] << 8));
        if (gate != gates_.end())
            gate->second.Open();
    }
    bool Sent(std::uint16_t code) { return gates_.at(code).WaitFor(std::chrono::seconds(10)); }

private:
    std::map<std::uint16_t, pelorn_test::Gate> gates_;
};

class HandlerFeed : public ::testing::Test {
protected:
    void SetUp() override
    {
        handler = std::make_unique<CNDKHandler>();
        handler->SetProbe(&sent);
        handler->OnConnected();
    }

    void Feed(const Bytes& bytes)
    {
        CNDKMessage message(bytes.data(), static_cast<long>(bytes.size()));
        handler->OnMessage(message);
    }
    void FeedState(std::uint16_t code, unsigned char value) { Feed(Packet(code, {value})); }

    SendGates sent{1201, 1608, 1714, 1810};  // outlives the handler
    std::unique_ptr<CNDKHandler> handler;
};

TEST_F(HandlerFeed, RobotStateReportsKeepTheSafeOffWaitCount)
{
    handler->ResetRobotState();
    ASSERT_EQ(handler->GetRobotState(), 3);

    FeedState(102, 1);
    EXPECT_EQ(handler->GetRobotState(), 1);
    EXPECT_EQ(handler->GetSafeOffWaitCount(), 2);
    FeedState(102, 3);
    EXPECT_EQ(handler->GetRobotState(), 3);
    EXPECT_EQ(handler->GetSafeOffWaitCount(), 1);
    FeedState(102, 3);  // a repeat changes no count
    EXPECT_EQ(handler->GetSafeOffWaitCount(), 1);
    FeedState(102, 12);  // above 10: stored, count untouched
    EXPECT_EQ(handler->GetRobotState(), 12);
    EXPECT_EQ(handler->GetSafeOffWaitCount(), 1);
    FeedState(102, 10);
    EXPECT_EQ(handler->GetSafeOffWaitCount(), 0);
    FeedState(102, 6);  // never below 0
    EXPECT_EQ(handler->GetSafeOffWaitCount(), 0);
    FeedState(102, 8);
    EXPECT_EQ(handler->GetSafeOffWaitCount(), 2);

    // Reply 107 lowers the count when it turns to 2.
    FeedState(107, 2);
    EXPECT_EQ(handler->GetReply107State(), 2);
    EXPECT_EQ(handler->GetSafeOffWaitCount(), 1);
    FeedState(107, 2);
    EXPECT_EQ(handler->GetSafeOffWaitCount(), 1);
    FeedState(107, 0);
    FeedState(107, 2);
    EXPECT_EQ(handler->GetSafeOffWaitCount(), 0);
}

TEST_F(HandlerFeed, SafetyStopReports)
{
    const struct {
        Bytes packet;
        bool stop;
    } cases[] = {
        {Packet(303, {0, 1, 0x11, 0x04, 0, 0}), true},   // 1041 little-endian
        {Packet(303, {0, 2, 0x11, 0x04, 0, 0}), false},
        {Packet(303, {0, 1, 0x12, 0x04, 0, 0}), false},
        {Packet(303, {0, 1}), false},                     // too short to hold the value
        {Packet(245, {}), true},
        {Packet(245, {0}), true},
    };
    for (const auto& c : cases) {
        handler->OnDisconnect(ArvennLink::NDKNormalDisconnection);
        handler->OnConnected();
        ASSERT_FALSE(handler->GetSafetyStop());
        Feed(c.packet);
        EXPECT_EQ(handler->GetSafetyStop(), c.stop) << wire::Code(c.packet);
    }
}

TEST_F(HandlerFeed, DispatchThreadStoresRecordsWithTheirStatedSizes)
{
    Bytes shortMonitoring(100, 0x22);
    Feed(Packet(101, Bytes(517, 0x77)));
    Feed(Packet(101, shortMonitoring));
    Bytes io(63, 0);
    io[3] = 1;
    Feed(Packet(103, io));
    ASSERT_TRUE(Eventually([&] { return handler->GetMonitoringCtrlIO().ReadAt<std::uint8_t>(3) == 1; }));

    unsigned char record[517];
    handler->GetMonitoringData().CopyTo(record);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(record[i], 0x22);
    for (int i = 100; i < 517; ++i)
        ASSERT_EQ(record[i], 0) << i;

    // 77 and 111 set the robot system, 108 the tool name (cut at 255 characters).
    Feed(Packet(77, {4}));
    ASSERT_TRUE(Eventually([&] { return handler->GetRobotSystem() == 4; }));
    Bytes name(300, 'n');
    Feed(Packet(108, name));
    ASSERT_TRUE(Eventually([&] { return !handler->GetCurrentToolName().empty(); }));
    EXPECT_EQ(handler->GetCurrentToolName(), std::string(255, 'n'));
    Feed(Packet(111, {0}));
    ASSERT_TRUE(Eventually([&] { return handler->GetRobotSystem() == 0; }));
}

TEST_F(HandlerFeed, PacketsCutAcrossChunksAndCodesOutsideTheTables)
{
    // Two packets in one chunk, then one split over two chunks.
    Feed(wire::Concat({Packet(102, {1}), Packet(107, {5})}));
    EXPECT_EQ(handler->GetRobotState(), 1);
    EXPECT_EQ(handler->GetReply107State(), 5);
    Bytes split = Packet(102, {8});
    Feed(Bytes(split.begin(), split.begin() + 5));
    EXPECT_EQ(handler->GetRobotState(), 1);
    Feed(Bytes(split.begin() + 5, split.end()));
    EXPECT_EQ(handler->GetRobotState(), 8);

    // Codes above the tables are counted, not looked up; code 500 is queued and dropped.
    Feed(Packet(46703, {1, 2, 3}));
    Feed(Packet(65535, Bytes(4088, 0xFF)));
    EXPECT_EQ(handler->GetUnknownCodePackets(), 2u);
    Feed(Packet(500, {1}));
    // What is fed after it is dispatched after it.
    Feed(Packet(77, {9}));
    ASSERT_TRUE(Eventually([&] { return handler->GetRobotSystem() == 9; }));
    EXPECT_TRUE(handler->GetMonitoringData().ReadAt<std::uint8_t>(0) == 0);

    // A message of two fragments longer than a queue slot, and hostile lengths, are survived.
    Feed(Packet(600, Bytes(4088, 1), 2, 1));
    Feed(Packet(600, Bytes(100, 2), 2, 2));
    Feed(Packet(600, Bytes(10, 3), 2, 2));  // no message in progress
    Feed({0x03, 0x00, 1, 1, 0, 0x66, 0x00, 0});
    Feed({0xFF, 0xFF, 1, 1, 0, 0x66, 0x00, 0});
    EXPECT_GT(handler->GetDroppedPackets(), 0u);

    // The channel still works afterwards.
    Feed(Packet(102, {1}));
    EXPECT_EQ(handler->GetRobotState(), 1);
}

TEST_F(HandlerFeed, VersionReplyEndsTheQueryAndGivesTheProtocolVersion)
{
    ArvennLink::_SYSTEM_VERSION version{};
    auto query = std::async(std::launch::async, [&] { return handler->GetSystemVersion(&version); });
    ASSERT_TRUE(sent.Sent(1810));
    Bytes reply(288, 0);
    std::memcpy(reply.data() + 32, "DF20005", 7);
    std::memcpy(reply.data() + 256, "FB0211", 6);
    Feed(Packet(209, reply));
    ASSERT_EQ(query.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_TRUE(query.get());
    EXPECT_STREQ(version.text[1], "DF20005");
    EXPECT_STREQ(version.text[8], "FB0211");
    EXPECT_EQ(handler->GetProtocolVersion(), 20301);
}

TEST_F(HandlerFeed, DisconnectDuringTheVersionQueryHandsOutTheResetReply)
{
    ArvennLink::_SYSTEM_VERSION version{};
    std::memset(&version, 0x55, sizeof version);
    auto query = std::async(std::launch::async, [&] { return handler->GetSystemVersion(&version); });
    ASSERT_TRUE(sent.Sent(1810));
    handler->OnDisconnect(ArvennLink::NDKReceiveFailure);
    ASSERT_EQ(query.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_TRUE(query.get());
    EXPECT_STREQ(version.text[1], "GFXXXXXX");
    EXPECT_EQ(version.text[0][0], 0);
    EXPECT_EQ(version.text[8][0], 0);
    EXPECT_EQ(handler->GetProtocolVersion(), 0);
}

TEST_F(HandlerFeed, AReportStillQueuedIsNotTakenForTheAnswerToAStop)
{
    Feed(Packet(102, {1}));
    ASSERT_EQ(handler->GetRobotState(), 1);
    std::future<bool> stop;
    {
        // Hold the dispatch thread on a record while a report waits behind it in the queue.
        Poco::Mutex::ScopedLock hold(handler->GetMonitoringData().Mutex());
        Feed(wire::Concat({Packet(101, Bytes(517, 0)), Packet(102, {1})}));
        stop = std::async(std::launch::async, [&] { return handler->SendMoveStopCommand(1); });
        // Released once the stop has gone out and waits for the next report.
        ASSERT_TRUE(sent.Sent(1201));
        ASSERT_TRUE(Eventually([&] { return handler->GetRobotState() == 2; }));
    }
    // No report came after the stop: it runs to its bound.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(stop.wait_for(std::chrono::milliseconds(CNDKHandler::kMoveStopTimeoutMs + 3000)),
              std::future_status::ready);
    EXPECT_FALSE(stop.get());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(CNDKHandler::kMoveStopTimeoutMs - 500));
    EXPECT_EQ(handler->GetRobotState(), 2);
}

TEST_F(HandlerFeed, DisconnectResetsEveryFieldOnceAndEndsWaits)
{
    handler->SetApplyEmul(true);
    EXPECT_FALSE(handler->SetRobotMode(3));  // refused, yet stored: robot mode 3
    Feed(Packet(101, Bytes(517, 9)));
    Feed(Packet(102, {1}));
    Feed(Packet(77, {3}));
    Feed(Packet(245, {}));
    Feed(Packet(1, {42}));
    ASSERT_TRUE(Eventually([&] { return handler->GetConnectionId() == 42 && handler->GetRobotSystem() == 3; }));
    ASSERT_TRUE(Eventually([&] { return handler->GetMonitoringData().ReadAt<std::uint8_t>(0) == 9; }));
    const int robotMode = handler->GetRobotMode();

    // A Modbus write waiting for its answer ends with false at the disconnect.
    ArvennLink::_MODBUS_REGISTER reg{};
    std::memcpy(reg.name, "r1", 2);
    auto write = std::async(std::launch::async, [&] { return handler->SendModbusOutputCommad(&reg); });
    // So does a sentence command: its answer can no longer come, it is not reported taken.
    auto sentence = std::async(std::launch::async, [&] { return handler->SendSafetyMode(2, 1); });
    ASSERT_TRUE(sent.Sent(1608));
    ASSERT_TRUE(sent.Sent(1714));
    auto t0 = std::chrono::steady_clock::now();
    handler->OnDisconnect(ArvennLink::NDKReceiveFailure);
    ASSERT_EQ(write.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    ASSERT_EQ(sentence.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_FALSE(write.get());
    EXPECT_FALSE(sentence.get());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

    EXPECT_FALSE(handler->IsConnected());
    EXPECT_EQ(handler->GetConnectionId(), 0xFF);
    EXPECT_EQ(handler->GetRobotState(), 15);
    EXPECT_EQ(handler->GetSafetyMode(), 1);
    EXPECT_EQ(handler->GetSafetyModeEvent(), 3);
    EXPECT_EQ(handler->GetRobotMode(), robotMode);
    EXPECT_EQ(handler->GetRobotSystem(), 0);
    EXPECT_EQ(handler->GetReply107State(), 19);
    EXPECT_EQ(handler->GetSafeOffWaitCount(), 0);
    EXPECT_EQ(handler->GetModbusResult(), 0);
    EXPECT_FALSE(handler->GetSafetyStop());
    EXPECT_FALSE(handler->GetApplyEmul());
    EXPECT_EQ(handler->GetProtocolVersion(), 0);
    EXPECT_EQ(handler->GetCurrentToolName(), "");
    EXPECT_EQ(handler->GetMonitoringData().ReadAt<std::uint8_t>(0), 0);
    unsigned char reply[CNDKHandler::kReplyBufferSize];
    handler->CopyReplyBuffer(reply);
    EXPECT_EQ(std::memcmp(reply + 32, "GFXXXXXX\0", 9), 0);
    EXPECT_EQ(reply[0], 0);

    // A second disconnect changes nothing; bytes that arrive after it are not taken.
    handler->ResetRobotState();
    handler->OnDisconnect(ArvennLink::NDKNormalDisconnection);
    EXPECT_EQ(handler->GetRobotState(), 3);
    Feed(Packet(102, {1}));
    EXPECT_EQ(handler->GetRobotState(), 3);

    // And the handler connects again: the dispatch thread runs anew.
    handler->OnConnected();
    Feed(Packet(77, {5}));
    EXPECT_TRUE(Eventually([&] { return handler->GetRobotSystem() == 5; }));
}

TEST(HandlerLifetime, CommandsOnAChannelThatIsDownReturnAtOnce)
{
    auto handler = std::make_unique<CNDKHandler>();
    ArvennLink::_MODBUS_REGISTER reg{};
    ArvennLink::_SYSTEM_VERSION version{};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(handler->SendAuthData());
    EXPECT_FALSE(handler->GetSystemVersion(&version));
    EXPECT_FALSE(handler->SendSafetyMode(2, 1));
    EXPECT_FALSE(handler->SendResetSafeOffCommand());
    EXPECT_FALSE(handler->SendModbusOutputCommad(&reg));
    EXPECT_FALSE(handler->SendResetSafeStopCommand(0));
    EXPECT_FALSE(handler->SendMoveStopCommand(1));
    EXPECT_FALSE(handler->SetRobotSystem(1));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(handler->GetSafetyMode(), 6);  // nothing stored
}

TEST(HandlerLifetime, DestroyingAConnectedHandlerStopsItsDispatchThread)
{
    const std::string name = CNDKHandler::kDispatchThreadName;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto handler = std::make_unique<CNDKHandler>();
        handler->OnConnected();
        ASSERT_TRUE(proc::ThreadsNamedCome(name, 1, std::chrono::seconds(5)));
        Bytes p = Packet(101, Bytes(517, 1));
        CNDKMessage message(p.data(), static_cast<long>(p.size()));
        handler->OnMessage(message);
        handler.reset();
        EXPECT_TRUE(proc::ThreadsNamedCome(name, 0, std::chrono::seconds(5)));
    }
}

} // namespace

// What a waiter on a reply needs is stored when the reply arrives, before its event is set, not
// later by the dispatch thread: with no dispatch thread at all, a woken waiter finds it.
TEST(HandlerReplies, AWaiterWokenByAReplyFindsWhatItCarries)
{
    struct Handler : CNDKHandler {
        using CNDKHandler::Events;
    };
    Handler handler;
    handler.ConnectWithoutDispatchThread();
    const struct {
        std::uint16_t code;
        unsigned char value;
        std::function<int()> read;
    } cases[] = {
        {1, 7, [&] { return static_cast<int>(handler.GetConnectionId()); }},
        {102, 5, [&] { return handler.GetRobotState(); }},
        {107, 2, [&] { return handler.GetReply107State(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        handler.Events().Reset(c.code);
        std::promise<int> seen;
        std::thread waiter([&] { seen.set_value(handler.Events().Wait(c.code, 5000) ? c.read() : -1); });
        const Bytes packet = Packet(c.code, {c.value});
        CNDKMessage message(packet.data(), static_cast<long>(packet.size()));
        handler.OnMessage(message);
        waiter.join();
        EXPECT_EQ(seen.get_future().get(), c.value);
    }
}
