// The real-time handler's threads meeting at its lifecycle: disconnects on the dispatch thread
// while another thread opens, replies still queued at a disconnect, starts that fail, concurrent
// starts, exceptions in the dispatch loop, and datagrams that end inside a packet. Each race is
// forced at the handler's or the transport's probe points.

#include "controller/flat_realtime.hpp"
#include "controller/ndk_handler_udp.hpp"
#include "controller/process_state.hpp"
#include "tests/realtime/open_channel.hpp"
#include "tests/realtime/raw_rt_peer.hpp"
#include "tests/realtime/wait_until.hpp"

#include <Poco/Exception.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <system_error>
#include "gate.hpp"
#include "loopback.hpp"
#include "proc_figures.hpp"

using namespace std::chrono_literals;
using ArvennLink::CNDKHandlerUDP;
using ArvennLink::RealtimeProbe;
using ArvennLink::TransportProbe;
using pelorn_test::Gate;
using rt_test::AlarmPacket;
using rt_test::Packet;
using rt_test::RecordPacket;
using rt_test::RawRtPeer;
using rt_test::WaitUntil;
using testing::HasSubstr;

namespace {

std::string Address(int host)
{
    return pelorn_test::loopback(151, host);
}

struct Channel : rt_test::OpenChannel {
    explicit Channel(int host) : OpenChannel(Address(host)) {}
};

bool RecordIs(CNDKHandlerUDP* h, std::uint8_t fill)
{
    return reinterpret_cast<const std::uint8_t*>(_read_data_rt(h))[1000] == fill;
}

std::uint16_t CodeOf(const void* packet, long length)
{
    if (length < 7)
        return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(packet);
    return static_cast<std::uint16_t>(bytes[5] | bytes[6] << 8);
}

} // namespace

// Alarm 3014 makes the dispatch thread disconnect while the opening thread, opening again over an
// open connection, holds the handler's lifecycle. The disconnect must be carried out all the same,
// on the session it was meant for: the one the reopening ended, not the new one.
TEST(RtLifecycle, ADisconnectOnTheDispatchThreadIsNeverDropped)
{
    Channel c(1);
    ASSERT_TRUE(c.connected);
    struct Probe : RealtimeProbe {
        void Dispatching(std::uint16_t code) override
        {
            if (code != 6205)
                return;
            alarm.Open();
            reopening.WaitFor(3s);
        }
        void Connecting() override
        {
            if (!alarm.IsOpen() || reopening.IsOpen())
                return;
            reopening.Open();
            // Holds the lifecycle until the dispatch thread's disconnect has begun and waits for
            // it: nothing else is left that could hold that thread asleep.
            if (disconnecting.WaitFor(2s))
                blocked = proc::TaskBlocks(disconnector);
        }
        void Disconnecting() override
        {
            if (!reopening.IsOpen())
                return;
            disconnector = proc::ThisTask();
            disconnecting.Open();
        }
        Gate alarm, reopening, disconnecting;
        std::atomic<long> disconnector{0};
        std::atomic<bool> blocked{false};
    } probe;
    c.handle->SetRealtimeProbe(&probe);

    c.peer.Send(AlarmPacket(3014));
    ASSERT_TRUE(probe.alarm.WaitFor(3s));
    unsigned port = 12347;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(c.handle->OpenConnection(c.address, port));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(probe.blocked.load());
    EXPECT_TRUE(probe.disconnecting.IsOpen());
    EXPECT_TRUE(_is_rt_connected(c.handle));
    EXPECT_EQ(c.handle->GetConnectionId(), 0xFF);
}

// A connect reply that the dispatch thread has taken when a disconnect begins must not set the
// connection id once the disconnect has set it to 0xFF.
TEST(RtLifecycle, AReplyStillBeingDispatchedNeverUndoesTheDisconnect)
{
    Channel c(2);
    ASSERT_TRUE(c.connected);
    struct Probe : RealtimeProbe {
        void Dispatching(std::uint16_t code) override
        {
            if (code != 6001 || held.IsOpen())
                return;
            held.Open();
            // Goes on once the disconnect has set the id.
            if (disconnecting.WaitFor(3s))
                reset = WaitUntil([&] { return handle->GetConnectionId() == 0xFF; }, 3s);
        }
        void Disconnecting() override
        {
            if (held.IsOpen())
                disconnecting.Open();
        }
        Gate held, disconnecting;
        std::atomic<bool> reset{false};
        CNDKHandlerUDP* handle = nullptr;
    } probe;
    probe.handle = c.handle;
    c.handle->SetRealtimeProbe(&probe);

    const std::uint8_t id = 9;
    c.peer.Send(Packet(6001, &id, 1));
    ASSERT_TRUE(probe.held.WaitFor(3s));
    testing::internal::CaptureStdout();
    _disconnect_rt_control(c.handle);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(_is_rt_connected(c.handle));
    EXPECT_TRUE(probe.reset.load());
    EXPECT_EQ(c.handle->GetConnectionId(), 0xFF);
    // Once the thread that carried the reply has ended, nothing is left to set the id.
    EXPECT_TRUE(proc::ThreadsNamedCome("pelorn-rt-disp", 0));
    EXPECT_EQ(c.handle->GetConnectionId(), 0xFF);
}

// A thread that cannot be started while the connection opens: the open fails and the handler is
// left as it was, not connected, with nothing running, and opens normally next time.
TEST(RtLifecycle, AStartFailureWhileOpeningLeavesTheHandlerNotConnected)
{
    const std::string address = Address(3);
    RawRtPeer peer(address);
    struct Probe : RealtimeProbe {
        void ThreadsStarting() override
        {
            if (fail.exchange(false))
                throw Poco::SystemException("cannot start thread");
        }
        std::atomic<bool> fail{true};
    } probe;
    auto* h = _create_robot_control_udp();
    h->SetRealtimeProbe(&probe);
    const auto before = proc::Read();

    testing::internal::CaptureStdout();
    EXPECT_FALSE(_connect_rt_control(h, address.c_str(), 12347));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("cannot start thread"));
    EXPECT_FALSE(_is_rt_connected(h));
    EXPECT_FALSE(OnRTConnection.load());
    EXPECT_TRUE(WaitUntil([&] { return proc::Read().threads <= before.threads; }, 3s))
        << proc::Describe(proc::Read());
    peer.Clear();
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(peer.Received(6999).empty());  // no heartbeat was left running

    ASSERT_TRUE(_connect_rt_control(h, address.c_str(), 12347));
    EXPECT_TRUE(_is_rt_connected(h));
    EXPECT_EQ(h->GetConnectionId(), 7);
    EXPECT_TRUE(peer.WaitFor(6999));
    h->SetRealtimeProbe(nullptr);
    _disconnect_rt_control(h);
    _destroy_robot_control_udp(h);
}

// Two threads start (or stop) real-time control at once. The first is held just before its packet
// goes out until the second has sent its own or had its time: one packet, one refusal.
TEST(RtLifecycle, StartAndStopAtOnceSendOnePacketAndRefuseTheOther)
{
    struct Case {
        std::uint16_t code;
        bool (*call)(CNDKHandlerUDP*);
        const char* refusal;
        int host;
    };
    const Case cases[] = {{6601, _start_rt_control, "RTControl is already started\n", 4},
                          {6602, _stop_rt_control, "RTControl is already stopped\n", 5}};
    for (const Case& k : cases) {
        Channel c(k.host);
        ASSERT_TRUE(c.connected);
        if (k.code == 6602) {
            ASSERT_TRUE(_start_rt_control(c.handle));
        }
        struct Probe : TransportProbe {
            void Sending(const void* packet, long length) override
            {
                if (CodeOf(packet, length) != code)
                    return;
                if (first.exchange(true)) {
                    second.Open();
                    return;
                }
                // Held until the other caller waits for this one or has come here itself.
                const std::atomic<long>& other = callers[0].load() == proc::ThisTask() ? callers[1] : callers[0];
                held = WaitUntil([&] { return second.IsOpen() || proc::TaskState(other.load()) == 'S'; }, 10s);
            }
            std::uint16_t code = 0;
            std::atomic<bool> first{false}, held{false};
            Gate second;
            std::atomic<long> callers[2] = {0, 0};
        } probe;
        probe.code = k.code;
        c.handle->SetProbe(&probe);
        auto call = [&](int n) {
            probe.callers[n] = proc::ThisTask();
            return k.call(c.handle);
        };

        testing::internal::CaptureStdout();
        auto a = std::async(std::launch::async, call, 0);
        auto b = std::async(std::launch::async, call, 1);
        const bool ra = a.get(), rb = b.get();
        const std::string out = testing::internal::GetCapturedStdout();
        c.handle->SetProbe(nullptr);
        EXPECT_TRUE(probe.held.load()) << k.code;
        EXPECT_NE(ra, rb) << k.code;
        EXPECT_EQ(out, k.refusal);
        // A datagram sent after both arrives after whatever they sent.
        ASSERT_TRUE(_set_rt_control_output(c.handle, "v1.0", 0.004f, 1));
        ASSERT_TRUE(c.peer.WaitFor(6902));
        EXPECT_EQ(c.peer.Received(k.code).size(), 1u) << k.code;
    }
}

// The wait for the connection id ends by time, not by a count of wake-ups: replies without an
// id that keep waking the wait do not shorten it, and the id that comes after them is taken.
TEST(RtLifecycle, TheConnectWaitIsBoundedByTimeNotByWakeUps)
{
    const std::string address = Address(6);
    RawRtPeer peer(address);
    peer.AnswerConnectWith(std::nullopt);
    auto* h = _create_robot_control_udp();
    auto connect = std::async(std::launch::async, [&] { return _connect_rt_control(h, address.c_str(), 12347); });
    ASSERT_TRUE(peer.WaitFor(6501, 3s));
    const std::uint8_t none = 0, id = 5;
    const auto flood_end = std::chrono::steady_clock::now() + 300ms;
    int sent = 0;
    while (std::chrono::steady_clock::now() < flood_end) {
        peer.Send(Packet(6001, &none, 1));
        ++sent;
        std::this_thread::sleep_for(1ms);
    }
    peer.Send(Packet(6001, &id, 1));
    EXPECT_TRUE(connect.get()) << sent << " replies without an id";
    EXPECT_EQ(h->GetConnectionId(), 5);
    _disconnect_rt_control(h);
    _destroy_robot_control_udp(h);
}

// An exception of any kind while the dispatch thread takes a message is printed and the loop goes
// on with the next message.
TEST(RtLifecycle, TheDispatchLoopSurvivesEveryException)
{
    Channel c(7);
    ASSERT_TRUE(c.connected);
    struct Probe : RealtimeProbe {
        void Dispatching(std::uint16_t code) override
        {
            if (code != 6011)
                return;
            switch (kind.exchange(0)) {
            case 1:
                throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
            case 2:
                throw Poco::SystemException("semaphore failed");
            case 3:
                throw 42;
            default:
                break;
            }
        }
        std::atomic<int> kind{0};
    } probe;
    c.handle->SetRealtimeProbe(&probe);
    const char* printed[] = {"", "Resource deadlock avoided", "System exception: semaphore failed",
                             "Unknown Exception"};
    for (int kind = 1; kind <= 3; ++kind) {
        testing::internal::CaptureStdout();
        probe.kind = kind;
        c.peer.Send(RecordPacket(std::uint8_t(0x10 * kind)));  // dropped by the throw
        c.peer.Send(RecordPacket(std::uint8_t(0x10 * kind + 1)));
        EXPECT_TRUE(WaitUntil([&] { return RecordIs(c.handle, std::uint8_t(0x10 * kind + 1)); })) << kind;
        EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(printed[kind]));
        EXPECT_TRUE(_is_rt_connected(c.handle));
    }
}

// A datagram is framed on its own: a stray one before the connect reply leaves the reply intact.
TEST(RtLifecycle, AStrayDatagramBeforeTheReplyLeavesTheConnectIntact)
{
    const std::string address = Address(8);
    RawRtPeer peer(address);
    peer.SendBeforeConnectReply({1, 2, 3});
    auto* h = _create_robot_control_udp();
    EXPECT_TRUE(_connect_rt_control(h, address.c_str(), 12347));
    EXPECT_EQ(h->GetConnectionId(), 7);
    peer.Send(RecordPacket(0x44));
    EXPECT_TRUE(WaitUntil([&] { return RecordIs(h, 0x44); }));
    const auto state = h->GetReceiveState();
    EXPECT_EQ(state.fill, 0);
    EXPECT_EQ(state.partial_datagrams, 1u);
    _disconnect_rt_control(h);
    _destroy_robot_control_udp(h);
}

// After alarm 3014 the receive thread goes on taking datagrams; one that ends inside a packet must
// not misframe the next session.
TEST(RtLifecycle, BytesLeftOverAfterAlarm3014NeverReachTheNextSession)
{
    Channel c(9);
    ASSERT_TRUE(c.connected);
    c.peer.Send(AlarmPacket(3014));
    ASSERT_TRUE(WaitUntil([&] { return !_is_rt_connected(c.handle); }));
    auto datagram = RecordPacket(0x55);
    const auto next = RecordPacket(0x66);
    datagram.insert(datagram.end(), next.begin(), next.begin() + 5);
    c.peer.Send(datagram);
    EXPECT_TRUE(WaitUntil([&] { return c.handle->GetReceiveState().partial_datagrams == 1; }));
    testing::internal::CaptureStdout();
    _disconnect_rt_control(c.handle);
    testing::internal::GetCapturedStdout();

    c.peer.Clear();
    ASSERT_TRUE(_connect_rt_control(c.handle, c.address.c_str(), 12347));
    EXPECT_EQ(c.handle->GetConnectionId(), 7);
    c.peer.Send(RecordPacket(0x77));
    EXPECT_TRUE(WaitUntil([&] { return RecordIs(c.handle, 0x77); }));
}

// Messages still queued when a session ends belong to it: two alarms 3014 in one datagram end the
// session once, and the second is not left to end the next one.
TEST(RtLifecycle, AnAlarmLeftQueuedNeverEndsTheNextSession)
{
    Channel c(10);
    ASSERT_TRUE(c.connected);
    struct Probe : RealtimeProbe {
        void Dispatching(std::uint16_t code) override
        {
            // The first alarm acts once the receive thread has queued the rest of the datagram:
            // its receive state is read under the lock that framing a datagram holds.
            if (code == 6205 && !first.exchange(true))
                handle->GetReceiveState();
        }
        std::atomic<bool> first{false};
        CNDKHandlerUDP* handle = nullptr;
    } probe;
    probe.handle = c.handle;
    c.handle->SetRealtimeProbe(&probe);
    auto datagram = AlarmPacket(3014);
    const auto second = AlarmPacket(3014);
    datagram.insert(datagram.end(), second.begin(), second.end());
    c.peer.Send(datagram);
    ASSERT_TRUE(WaitUntil([&] { return !_is_rt_connected(c.handle); }));
    testing::internal::CaptureStdout();
    _disconnect_rt_control(c.handle);
    testing::internal::GetCapturedStdout();

    ASSERT_TRUE(_connect_rt_control(c.handle, c.address.c_str(), 12347));
    // A record sent now is dispatched after anything the session could have found queued.
    c.peer.Send(RecordPacket(0x77));
    EXPECT_TRUE(WaitUntil([&] { return RecordIs(c.handle, 0x77); }));
    EXPECT_TRUE(_is_rt_connected(c.handle));
    EXPECT_EQ(c.handle->GetConnectionId(), 7);
}
