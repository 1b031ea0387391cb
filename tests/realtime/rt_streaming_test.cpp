// Both channels opened through the flat functions as the driver opens them, against the
// controller emulator: configuration, start, servo streaming every 4 ms, the record, stop, and
// the ways the real-time channel dies.

#include "controller/flat_connection.hpp"
#include "controller/flat_control.hpp"
#include "controller/flat_realtime.hpp"
#include "controller/ndk_handler_udp.hpp"
#include "controller/process_state.hpp"
#include "tests/realtime/wait_until.hpp"

#include <arvenn/emulator/controller.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include "loopback.hpp"

using namespace std::chrono_literals;
using arvenn::emulator::Channel;
using arvenn::emulator::Controller;
using ArvennLink::CNDKHandler;
using ArvennLink::CNDKHandlerUDP;
using rt_test::WaitUntil;
using testing::HasSubstr;

namespace {

// Reads float number index of a packet payload, counted from 0, so the payload must hold at least
// 4 * (index + 1) bytes: index 18 needs 76.
float Get(const std::vector<std::uint8_t>& payload, std::size_t index)
{
    float f;
    // Copied byte by byte, because the vector's bytes may not be read through a float pointer.
    std::memcpy(&f, payload.data() + 4 * index, 4);
    return f;
}

// An emulator, and both channels open to it with the servos on, as an enabled driver has them.
class RtStreaming : public testing::Test {
protected:
    void Open(const std::string& address)
    {
        emulator.start(address);
        tcp = _CreateRobotControl();
        rt = _create_robot_control_udp();
        ASSERT_TRUE(_open_connection(tcp, address.c_str(), 12345));
        ASSERT_TRUE(_connect_rt_control(rt, address.c_str(), 12347));
        ASSERT_TRUE(_set_robot_control(tcp, 3));
        // State 1 is polled for rather than expected as soon as the request returns; the tests
        // start from a robot that has reached it.
        ASSERT_TRUE(WaitUntil([&] { return _get_robot_state(tcp) == 1; }, 3s));
    }

    // Configured and started, with the first record in.
    void Start()
    {
        // The largest 32-bit signed value goes in as the loss count, and the first test reads the
        // same number back from the emulator.
        ASSERT_TRUE(_set_rt_control_input(rt, "v1.0", 0.004f, 2147483647));
        ASSERT_TRUE(_set_rt_control_output(rt, "v1.0", 0.004f, 1));
        ASSERT_TRUE(_start_rt_control(rt));
        // A control_mode other than 0 is taken as the sign that a record has arrived, so tests may
        // read the record straight after Start.
        ASSERT_TRUE(WaitUntil([&] { return _read_data_rt(rt)->control_mode != 0; }));
    }

    // Runs after a failed assertion too, so either handle may still be null if Open did not get
    // that far. The emulator stops last, so both channels still have their peer while they close.
    void TearDown() override
    {
        if (rt) {
            _disconnect_rt_control(rt);
            _destroy_robot_control_udp(rt);
        }
        if (tcp) {
            _close_connection(tcp);
            _DestroyRobotControl(tcp);
        }
        emulator.stop();
    }

    Controller emulator;
    CNDKHandler* tcp = nullptr;
    CNDKHandlerUDP* rt = nullptr;
};

// Sends one set-point every 4 ms on an absolute schedule, reading the record before each.
template <class SetPoint>
void Stream(CNDKHandlerUDP* rt, int cycles, SetPoint&& setPoint)
{
    // Each deadline is the previous one plus 4 ms, not the current time plus 4 ms. A late cycle
    // therefore does not shift the later ones: sleep_until returns at once until the loop has
    // caught up, and 400 cycles still take about 1.6 s.
    auto next = std::chrono::steady_clock::now();
    const float zero[6] = {};
    for (int i = 0; i < cycles; ++i) {
        const ArvennLink::_RT_OUTPUT_SAMPLE* sample = _read_data_rt(rt);
        float q[6];
        setPoint(i, *sample, q);
        // A send that fails ends the stream here; ASSERT_TRUE returns without a value, so this
        // function has to stay void.
        ASSERT_TRUE(_servoj_rt(rt, q, zero, zero, 0.06f));
        next += 4ms;
        std::this_thread::sleep_until(next);
    }
}

} // namespace

TEST_F(RtStreaming, ConfigurationAndStartReachTheController)
{
    Open(pelorn_test::loopback(52, 1));
    Start();
    EXPECT_FLOAT_EQ(emulator.input_period(), 0.004f);
    EXPECT_FLOAT_EQ(emulator.output_period(), 0.004f);
    EXPECT_EQ(emulator.input_loss_count(), 2147483647);
    EXPECT_TRUE(emulator.streaming());
    // The unary plus promotes a small integer type to int, so that a failure prints a number and
    // not a character.
    EXPECT_EQ(+_read_data_rt(rt)->robot_state, 1);

    // Captured from before the first stop, so the exact comparison below also shows that the
    // successful stop prints nothing.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(_stop_rt_control(rt));
    EXPECT_FALSE(_stop_rt_control(rt));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "RTControl is already stopped\n");
    EXPECT_TRUE(emulator.wait_until([&] { return !emulator.streaming(); }, 2s));
    // Acknowledged stop: silence no longer closes the channel.
    std::this_thread::sleep_for(1300ms);
    // The 1300 ms waited are longer than the silent second that closes a started channel in
    // ASilentSecondWhileStartedClosesTheChannel.
    EXPECT_TRUE(_is_rt_connected(rt));
    EXPECT_EQ(emulator.counters().malformed(), 0u);
}

TEST_F(RtStreaming, StreamedServoTargetsMoveTheRobotAndTheRecordFollows)
{
    Open(pelorn_test::loopback(52, 2));
    Start();
    // A ramp of joint 1 from 0 to 10 degrees over 1 s, then held.
    int recordsChanged = 0;
    // No joint position of the ramp is -1, so the first record read counts as a change.
    float lastSeen = -1;
    Stream(rt, 400, [&](int i, const ArvennLink::_RT_OUTPUT_SAMPLE& s, float* q) {
        const float seen = s.actual_joint_position[0];
        if (seen != lastSeen)
            ++recordsChanged;
        lastSeen = seen;
        for (int j = 0; j < 6; ++j)
            q[j] = 0;
        // Cycle 125 asks for 5 degrees and cycle 250 for 10; min then holds 10 through cycle 399.
        // Joint 6 mirrors joint 1 with the opposite sign, so values landing in the wrong joint
        // would show.
        q[0] = std::min(10.0f, 10.0f * float(i) / 250.0f);
        q[5] = -q[0];
    });
    // The record may trail the last set-point, so it is polled before the exact checks that
    // follow.
    EXPECT_TRUE(WaitUntil([&] { return std::abs(_read_data_rt(rt)->actual_joint_position[0] - 10.0f) < 0.01f; }));
    const auto* s = _read_data_rt(rt);
    EXPECT_NEAR(s->actual_joint_position[5], -10.0f, 0.01f);
    EXPECT_NEAR(s->target_joint_position[0], 10.0f, 1e-4);
    EXPECT_NEAR(emulator.robot().position[0], 10.0, 0.01);
    // The record came in while streaming, not once at the end.
    EXPECT_GT(recordsChanged, 100);
    EXPECT_TRUE(_stop_rt_control(rt));
    EXPECT_EQ(emulator.counters().malformed(), 0u);
}

TEST_F(RtStreaming, AThousandServoCommandsArriveEveryOneInOrder)
{
    Open(pelorn_test::loopback(52, 3));
    Start();
    emulator.clear();
    Stream(rt, 1000, [](int i, const ArvennLink::_RT_OUTPUT_SAMPLE&, float* q) {
        for (int j = 0; j < 6; ++j)
            q[j] = 0;
        q[0] = float(i) * 0.001f;  // the command's number, readable at the other end
        // This is the value the check below reads, at payload index 1. Whole numbers up to 999 are
        // exact in a float, so they can be compared for equality.
        q[1] = float(i);
    });
    ASSERT_TRUE(emulator.wait_for_count(6701, 1000, 2s));
    const auto servo = emulator.packets(6701);
    // The wait above is for 1000 packets; the exact size also catches a command delivered twice.
    ASSERT_EQ(servo.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(Get(servo[i].payload, 1), float(i)) << i;
        EXPECT_EQ(servo[i].connection_id, rt->GetConnectionId());
        // The three arrays of six floats fill indexes 0 to 17, which puts the last argument of
        // _servoj_rt at 18.
        EXPECT_EQ(Get(servo[i].payload, 18), 0.06f);
    }
    const auto counters = emulator.counters();
    EXPECT_EQ(counters.malformed(), 0u);
    EXPECT_EQ(counters.dropped_incoming, 0u);
}

TEST_F(RtStreaming, HeartbeatsGoOutOnceASecondStartedOrNot)
{
    Open(pelorn_test::loopback(52, 4));
    emulator.clear();
    // The channel is open but not started here; at one beat a second, two arrive within 2.5 s
    // wherever the first one falls.
    ASSERT_TRUE(emulator.wait_for_count(6999, 2, 2500ms));
    Start();
    const auto before = emulator.count(6999);
    std::this_thread::sleep_for(2100ms);
    const auto during = emulator.count(6999) - before;
    // A window of 2.1 s holds two or three beats one second apart: beats at 0.5 and 1.5 s make
    // two, beats at 0.05, 1.05 and 2.05 s make three.
    EXPECT_GE(during, 2u);
    EXPECT_LE(during, 3u);
    for (const auto& beat : emulator.packets(6999))
        EXPECT_EQ(beat.payload, std::vector<std::uint8_t>{0});
}

TEST_F(RtStreaming, Alarm3014FreezesTheRecordWhileSendsReportSuccess)
{
    Open(pelorn_test::loopback(52, 5));
    Start();
    float q[6] = {1, 0, 0, 0, 0, 0};
    const float zero[6] = {};
    ASSERT_TRUE(_servoj_rt(rt, q, zero, zero, 0.06f));
    // Shows that commands and records both get through before the alarm, so the freeze below has a
    // working channel to compare with.
    ASSERT_TRUE(WaitUntil([&] { return _read_data_rt(rt)->target_joint_position[0] == 1.0f; }));
    EXPECT_TRUE(_is_rt_connected(rt));

    ASSERT_TRUE(emulator.send_alarm(3014));
    ASSERT_TRUE(WaitUntil([&] { return !_is_rt_connected(rt); }));
    // Copied by value, since the comparison below needs the contents as they are now. The 50 sends
    // then take about 200 ms, many record periods, and ask for 5 where the frozen record holds 1.
    const ArvennLink::_RT_OUTPUT_SAMPLE frozen = *_read_data_rt(rt);
    q[0] = 5;
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(_servoj_rt(rt, q, zero, zero, 0.06f));
        std::this_thread::sleep_for(4ms);
    }
    EXPECT_EQ(std::memcmp(_read_data_rt(rt), &frozen, sizeof frozen), 0);
    EXPECT_TRUE(emulator.streaming());  // the controller is still sending; the client no longer listens

    // A new channel after the driver's disconnect works again.
    EXPECT_TRUE(_disconnect_rt_control(rt));
    EXPECT_FALSE(OnRTConnection.load());
    ASSERT_TRUE(_connect_rt_control(rt, pelorn_test::loopback(52, 5).c_str(), 12347));
    EXPECT_TRUE(_is_rt_connected(rt));
}

TEST_F(RtStreaming, ASilentSecondWhileStartedClosesTheChannel)
{
    Open(pelorn_test::loopback(52, 6));
    Start();
    testing::internal::CaptureStdout();
    emulator.set_silent(Channel::Realtime, true);
    // Taken after the emulator has been told to be silent, so the channel's second may have begun
    // slightly earlier; the lower bound of 900 ms leaves room for that.
    const auto silentFrom = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil([&] { return !_is_rt_connected(rt); }, 3s));
    const auto took = std::chrono::steady_clock::now() - silentFrom;
    // Ends this capture, which has to happen before the next one starts below: gtest allows one
    // stdout capture at a time.
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Close UDP Connection\n"));
    EXPECT_GE(took, 900ms);
    EXPECT_EQ(rt->GetConnectionId(), 0xFF);

    // Commands now report success and reach nobody.
    const auto servoBefore = emulator.count(6701);
    const float zero[6] = {};
    EXPECT_TRUE(_servoj_rt(rt, zero, zero, zero, 0.06f));
    EXPECT_TRUE(_speedj_rt(rt, zero, zero, 0.06f));
    // Gives a datagram sent by mistake time to arrive before the count is compared.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(emulator.count(6701), servoBefore);

    // A second channel is refused until this one is disconnected.
    auto* other = _create_robot_control_udp();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(_connect_rt_control(other, pelorn_test::loopback(52, 6).c_str(), 12347));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Already connected\n");
    _destroy_robot_control_udp(other);
}
