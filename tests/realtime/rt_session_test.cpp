// A real-time handle opened again while something of its last session is still on its way: a
// close that a sender made before the reopening and that reaches the handler after it, and an
// alarm 3014 that the last session's dispatch thread holds while the handle is opened over it.
// Neither may end, silence or feed the new session. Each race is forced at probe points.

#include "controller/flat_realtime.hpp"
#include "controller/ndk_handler_udp.hpp"
#include "tests/realtime/raw_rt_peer.hpp"
#include "tests/realtime/wait_until.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include "gate.hpp"
#include "loopback.hpp"
#include "proc_figures.hpp"

using namespace std::chrono_literals;
using ArvennLink::CNDKHandlerUDP;
using ArvennLink::RealtimeProbe;
using ArvennLink::TransportProbe;
using pelorn_test::Gate;
using rt_test::AlarmPacket;
using rt_test::RawRtPeer;
using rt_test::RecordPacket;
using rt_test::WaitUntil;

namespace {

std::string Address(int host)
{
    return pelorn_test::loopback(101, host);
}

bool RecordIs(CNDKHandlerUDP* h, std::uint8_t fill)
{
    return reinterpret_cast<const std::uint8_t*>(_read_data_rt(h))[1000] == fill;
}

// What a user of the new session sees working: it is connected with the controller's id, its
// heartbeat goes on and the records it is sent reach the reader.
void ExpectTheSessionLives(CNDKHandlerUDP* h, RawRtPeer& peer, std::uint8_t fill)
{
    EXPECT_TRUE(_is_rt_connected(h));
    EXPECT_EQ(h->GetConnectionId(), 7);
    peer.Clear();
    EXPECT_TRUE(peer.WaitFor(6999, 2500ms)) << "the heartbeat stopped";
    peer.Send(RecordPacket(fill));
    EXPECT_TRUE(WaitUntil([&] { return RecordIs(h, fill); })) << "records no longer reach the reader";
    EXPECT_TRUE(_is_rt_connected(h));
}

} // namespace

// Where the sender that closed the connection is held while the handle is opened again.
enum class HeldAt {
    BeforeTheHandler,  // its close has not reached the handler yet
    AfterTheEnd,       // it has ended the session and not yet stopped that session's heartbeat
};

struct LateCase {
    const char* name;
    HeldAt at;
    int host;
};

class RtLateClose : public testing::TestWithParam<LateCase> {};

// The controller goes away; a sender meets the refusal and closes the connection, and is held on
// its way. Meanwhile the user reconnects the same handle to the controller, which is back. What
// the sender still does must leave that new session alone.
TEST_P(RtLateClose, LeavesTheNewSessionAlone)
{
    const std::string address = Address(GetParam().host);
    auto peer = std::make_unique<RawRtPeer>(address);
    CNDKHandlerUDP* h = _create_robot_control_udp();
    ASSERT_TRUE(_connect_rt_control(h, address.c_str(), 12347));

    struct Probe : RealtimeProbe, TransportProbe {
        explicit Probe(HeldAt where) : at(where) {}
        // The receive thread waits before it reads, so that the refusal is left for a sender.
        void ReadWoken() override
        {
            if (armed)
                receiveGoesOn.WaitFor(3s);
        }
        void Disconnecting() override
        {
            if (at == HeldAt::BeforeTheHandler)
                Hold();
        }
        void Ended() override
        {
            if (at == HeldAt::AfterTheEnd)
                Hold();
        }
        void Disconnected() override
        {
            if (armed && lateThread.load() == std::this_thread::get_id())
                lateDone.Open();
        }
        void Hold()
        {
            if (!armed || late.exchange(true))
                return;
            lateThread.store(std::this_thread::get_id());
            receiveGoesOn.Open();
            lateHeld.Open();
            lateGoesOn.WaitFor(5s);
        }
        const HeldAt at;
        std::atomic<bool> armed{false}, late{false};
        std::atomic<std::thread::id> lateThread{};
        Gate receiveGoesOn, lateHeld, lateGoesOn, lateDone;
    } probe(GetParam().at);
    h->SetProbe(&probe);
    h->SetRealtimeProbe(&probe);

    // The streaming thread, as the driver runs it; the heartbeat sends too.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        const float zero[6] = {};
        while (!stop) {
            _servoj_rt(h, zero, zero, zero, 0.004f);
            std::this_thread::sleep_for(2ms);
        }
    });
    probe.armed = true;
    peer.reset();
    const bool held = probe.lateHeld.WaitFor(5s);
    EXPECT_TRUE(held) << "no sender met the refusal";
    EXPECT_NE(probe.lateThread.load(), std::this_thread::get_id());

    peer = std::make_unique<RawRtPeer>(address);
    _disconnect_rt_control(h);
    const bool reconnected = _connect_rt_control(h, address.c_str(), 12347);
    probe.lateGoesOn.Open();
    EXPECT_TRUE(reconnected);
    EXPECT_TRUE(probe.lateDone.WaitFor(5s));

    if (held && reconnected)
        ExpectTheSessionLives(h, *peer, 0x5A);

    stop = true;
    sender.join();
    h->SetRealtimeProbe(nullptr);
    h->SetProbe(nullptr);
    _disconnect_rt_control(h);
    _destroy_robot_control_udp(h);
}

INSTANTIATE_TEST_SUITE_P(Sender, RtLateClose,
                         testing::Values(LateCase{"BeforeItsCloseReachesTheHandler", HeldAt::BeforeTheHandler, 1},
                                         LateCase{"AfterItEndedTheSession", HeldAt::AfterTheEnd, 3}),
                         [](const testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

// The last session's dispatch thread holds an alarm 3014 while the handle is opened again over
// its connection; it acts on the alarm while the new session is being set up. The alarm ends
// the session it came in, and the new one goes on, with one dispatch thread.
TEST(RtSession, AnAlarmOfTheLastSessionNeverEndsTheNextOne)
{
    const std::string address = Address(2);
    RawRtPeer peer(address);
    CNDKHandlerUDP* h = _create_robot_control_udp();
    ASSERT_TRUE(_connect_rt_control(h, address.c_str(), 12347));

    struct Probe : RealtimeProbe {
        void Dispatching(std::uint16_t code) override
        {
            if (code != 6205 || alarmHeld.IsOpen())
                return;
            dispatchThread.store(std::this_thread::get_id());
            alarmHeld.Open();
            alarmGoesOn.WaitFor(3s);
        }
        // The reopening, with the handler's lifecycle held.
        void Connecting() override
        {
            if (alarmHeld.IsOpen())
                alarmGoesOn.Open();
        }
        void Disconnected() override
        {
            if (dispatchThread.load() == std::this_thread::get_id())
                alarmDone.Open();
        }
        std::atomic<std::thread::id> dispatchThread{};
        Gate alarmHeld, alarmGoesOn, alarmDone;
    } probe;
    h->SetRealtimeProbe(&probe);

    peer.Send(AlarmPacket(3014));
    ASSERT_TRUE(probe.alarmHeld.WaitFor(3s));
    unsigned port = 12347;
    EXPECT_TRUE(h->OpenConnection(address, port));
    EXPECT_TRUE(probe.alarmDone.WaitFor(3s));
    EXPECT_TRUE(_is_rt_connected(h));
    EXPECT_TRUE(h->SendConnectRTCommand());
    ExpectTheSessionLives(h, peer, 0x3C);
    EXPECT_TRUE(proc::ThreadsNamedCome("pelorn-rt-disp", 1)) << proc::ThreadsNamed("pelorn-rt-disp");

    h->SetRealtimeProbe(nullptr);
    _disconnect_rt_control(h);
    _destroy_robot_control_udp(h);
}
