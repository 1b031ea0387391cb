/*
 * Drives the driver against an emulated controller and checks which requests enabling and
 * disabling put on the wire, in what order, and what they leave running. The emulator records
 * packets by numeric code, so a test either looks one up and compares sequence numbers, or counts
 * how many arrived. Where set-up traffic could be mistaken for the call under test, the record is
 * cleared just before that call. Streaming runs on a thread of its own, so its effects are awaited
 * with a time-out, whereas enable's own requests are looked up at once.
 */
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "driver/realtime.hpp"
#include "emulated_robot.hpp"
#include "loopback.hpp"
#include "proc_figures.hpp"

namespace pelorn_test {
namespace {

using ostrel::drivers::ControllerStatus;

// Addresses loopback(72, x) belong to this file.

TEST(ArvennEnable, FromSafeOffRequestsAuthorityServoOnThenModes) {
    EmulatedRobot emulated(pelorn_test::loopback(72, 1));
    auto driver = emulated.make_driver();
    ASSERT_EQ(emulated.controller.robot().state, 3);
    emulated.controller.clear();

    ASSERT_EQ(driver->enable().code, Result::Success.code);
    EXPECT_EQ(emulated.controller.robot().state, 1);
    EXPECT_EQ(driver->get_controller_status().code, ControllerStatus::ReadyToMove.code);

    // A zero time-out suffices because enable has already returned success: the three requests
    // must have reached the controller by then.
    const auto authority = emulated.controller.wait_for(1812, 0ms);
    const auto servo_on = emulated.controller.wait_for(1713, 0ms);
    const auto modes = emulated.controller.wait_for(1714, 0ms);
    ASSERT_TRUE(authority);
    ASSERT_TRUE(servo_on);
    ASSERT_TRUE(modes);
    EXPECT_EQ(authority->payload, std::vector<std::uint8_t> {0});
    EXPECT_LT(authority->sequence, servo_on->sequence);
    EXPECT_LT(servo_on->sequence, modes->sequence);
    EXPECT_EQ(emulated.controller.robot_system(), 0);
    EXPECT_EQ(emulated.controller.safety_mode(), 1);
    EXPECT_EQ(emulated.controller.safety_event(), 1);

    // The streaming thread configures and starts the real-time stream.
    ASSERT_TRUE(emulated.controller.wait_for(6601, 2000ms));
    // The periods are in seconds: 0.004 is one set-point every 4 ms, the rate that the counts in
    // the later tests rest on.
    EXPECT_FLOAT_EQ(emulated.controller.input_period(), 0.004f);
    EXPECT_FLOAT_EQ(emulated.controller.output_period(), 0.004f);
    EXPECT_EQ(emulated.controller.input_loss_count(), 2147483647);
    EXPECT_TRUE(emulated.controller.wait_until([&] { return emulated.controller.streaming(); }, 2000ms));
    EXPECT_TRUE(driver->keep_streaming.load());
}

TEST(ArvennEnable, ServosAlreadyOnSkipTheServoOnPhase) {
    EmulatedRobot emulated(pelorn_test::loopback(72, 2));
    auto driver = emulated.make_driver();
    emulated.controller.set_robot_state(1);
    // The driver learns the state from the controller's reports, so the test waits until it has
    // seen the servos on; enabling earlier could still take the servo-on path.
    ASSERT_TRUE(emulated.controller.wait_until([&] { return driver->get_controller_status().code == 1; }, 2000ms));
    emulated.controller.clear();

    ASSERT_EQ(driver->enable().code, Result::Success.code);
    // The authority request is left out along with servo-on, while the modes are still sent.
    EXPECT_EQ(emulated.controller.count(1812), 0u);
    EXPECT_EQ(emulated.controller.count(1713), 0u);
    EXPECT_GE(emulated.controller.count(1714), 1u);
}

TEST(ArvennEnable, ServosThatNeverComeOnFailAfterFiveSeconds) {
    EmulatedRobot emulated(pelorn_test::loopback(72, 3));
    // Refused before the driver exists, so no servo-on request can succeed.
    emulated.controller.set_servo_on_allowed(false);
    auto driver = emulated.make_driver();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(driver->enable().code, Result::ErrorControllerEnableMotors.code);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(took, 5000ms);
    EXPECT_LT(took, 9000ms);
    EXPECT_EQ(emulated.controller.count(6601), 0u);
    // A failed enable leaves motions refused: the future yields the same error instead of waiting
    // for a stream that never started.
    EXPECT_EQ(driver->move_to_async(std::vector<double>(6, 0.1), false).get().code,
              Result::ErrorControllerEnableMotors.code);
}

TEST(ArvennEnable, EnablingTwiceLeavesOneStreamingThread) {
    EmulatedRobot emulated(pelorn_test::loopback(72, 4));
    auto driver = emulated.enabled_driver();
    EXPECT_TRUE(proc::ThreadsNamedCome("pelorn-stream", 1));
    // Kept only to compare addresses; the second enable replaces the thread, so this pointer must
    // not be dereferenced afterwards.
    auto* first = driver->stream_thread.get();
    ASSERT_EQ(driver->enable().code, Result::Success.code);
    EXPECT_NE(driver->stream_thread.get(), first);
    // The joined thread may still be listed for a moment.
    EXPECT_TRUE(proc::ThreadsNamedCome("pelorn-stream", 1));
    // The second enable stopped the first stream exactly once.
    EXPECT_EQ(emulated.controller.count(6602), 1u);
    // The new thread starts its own stream, a while after enable returned.
    EXPECT_TRUE(emulated.controller.wait_for_count(6601, 2, 2000ms));

    // One thread sends one set-point per period: about 250 in a second, not 500.
    ASSERT_TRUE(emulated.controller.wait_for_count(6703, emulated.controller.count(6703) + 30, 2000ms));
    // Counting starts after 30 fresh set-points, so the new stream's start-up delay stays out of
    // the measured second. The bounds leave 100 either way around 250 for scheduling jitter, yet
    // two threads at 500 would still fail.
    const std::size_t before = emulated.controller.count(6703);
    std::this_thread::sleep_for(1000ms);
    const std::size_t sent = emulated.controller.count(6703) - before;
    EXPECT_GT(sent, 150u);
    EXPECT_LT(sent, 350u);
}

TEST(ArvennEnable, WithoutRealTimeRightsStreamingGoesOnWithAnErrorLine) {
    if (ostrel::drivers::is_realtime_kernel()) {
        GTEST_SKIP() << "a real-time kernel may grant the priority";
    }
    EmulatedRobot emulated(pelorn_test::loopback(72, 5));
    auto driver = emulated.make_driver();
    // Capturing starts before enable because the streaming thread may print at any moment after it
    // starts. Declared after the driver, it is also destroyed first.
    StdoutCapture output;
    ASSERT_EQ(driver->enable().code, Result::Success.code);
    EXPECT_TRUE(output.wait_for("\033[1;31m[ostrel.driver] Could not set real-time priority for streaming thread. "
                                "Make sure to run on a real-time kernel with appropriate cap_sys_nice "
                                "permissions.\033[0m\n",
                                2000ms))
        << output.text();
    EXPECT_TRUE(emulated.controller.wait_for_count(6703, 20, 2000ms));
}

TEST(ArvennEnable, DisableStopsStreamingAndSwitchesServosOff) {
    EmulatedRobot emulated(pelorn_test::loopback(72, 6));
    auto driver = emulated.enabled_driver();
    // Enabling sent an authority request too; without clearing, that one would be found below and
    // break the order check.
    emulated.controller.clear();
    ASSERT_EQ(driver->disable().code, Result::Success.code);
    EXPECT_FALSE(driver->keep_streaming.load());

    // The servo-off and authority requests wait for no answer: disable returns once they are
    // written, and the controller may read them later.
    const auto stop = emulated.controller.wait_for(6602, 2000ms);
    const auto servo_off = emulated.controller.wait_for(1163, 2000ms);
    const auto authority = emulated.controller.wait_for(1812, 2000ms);
    // All three must be present before their sequence numbers are read.
    ASSERT_TRUE(stop && servo_off && authority);
    EXPECT_LT(stop->sequence, servo_off->sequence);
    EXPECT_LT(servo_off->sequence, authority->sequence);
    EXPECT_EQ(authority->payload, std::vector<std::uint8_t> {0});
    EXPECT_EQ(emulated.controller.safety_mode(), 1);
    EXPECT_EQ(emulated.controller.safety_event(), 2);
    EXPECT_TRUE(emulated.controller.wait_for_robot_state(3, 2000ms));

    // Nothing streams any more, and motions are refused until the next enable.
    const std::size_t after = emulated.controller.count(6703);
    // At 4 ms a period, a stream still running would add about 12 set-points in this time.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(emulated.controller.count(6703), after);
    EXPECT_EQ(driver->stop_async(true).get().code, Result::ErrorControllerEnableMotors.code);
    EXPECT_EQ(driver->resume_async().get().code, Result::ErrorControllerEnableMotors.code);
}

}  // namespace
}  // namespace pelorn_test
