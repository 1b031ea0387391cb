/*
 * Runs the driver's asynchronous commands against an emulated controller and checks both ends: the
 * result code in each future, and the packets the controller logged. Each test builds its own
 * EmulatedRobot on its own loopback address and takes a driver from it. Packets 6701 carry the
 * servo set-points, 1201 the fast stop, and 6703 keeps flowing while the arm idles. Waiting 0ms on
 * a future asserts that it was already complete when the call returned; longer waits cover work
 * that the controller must take part in.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_robot.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

// Addresses loopback(73, x) belong to this file.

std::vector<double> joints(double value) { return std::vector<double>(6, value); }

// The last servo target the controller received, in radians of the first joint.
double last_target(const EmulatedRobot& emulated) { return radians(emulated.controller.robot().target[0]); }

// One driver passes through two stages, unconnected and then connected with the motors still off,
// and the refusal code must change with the stage.
TEST(ArvennCommands, RefusedWhenNotConnectedOrNotEnabled) {
    EmulatedRobot emulated(pelorn_test::loopback(73, 1));
    auto driver = emulated.make_driver(false);
    const auto move = smooth_move(joints(0), joints(0.1), 0.2);
    for (const auto& future : {driver->run_async(move), driver->move_to_async(joints(0.1), false),
                               driver->stop_async(true), driver->blend_into_async(move, 0.1)}) {
        ASSERT_TRUE(completes_within(future, 0ms));
        EXPECT_EQ(future.get().code, Result::ErrorControllerConnection.code);
    }
    // Resume is the exception in the unconnected stage: it reports success where the other
    // commands report a connection error. Once connected, it is refused like them.
    EXPECT_EQ(driver->resume_async().get().code, Result::Success.code);

    ASSERT_TRUE(driver->reconnect());
    for (const auto& future : {driver->run_async(move), driver->move_to_async(joints(0.1), false),
                               driver->stop_async(true), driver->stop_async(false)}) {
        ASSERT_TRUE(completes_within(future, 0ms));
        EXPECT_EQ(future.get().code, Result::ErrorControllerEnableMotors.code);
    }
    // Nothing would serve a resume.
    const auto resumed = driver->resume_async();
    ASSERT_TRUE(completes_within(resumed, 0ms));
    EXPECT_EQ(resumed.get().code, Result::ErrorControllerEnableMotors.code);
    EXPECT_EQ(emulated.controller.count(6701), 0u);
}

// The trajectory starts 0.5 rad from where the other tests start their first motion, so its first
// set-point would be a jump. It must be refused before anything is sent.
TEST(ArvennCommands, TrajectoryAwayFromTheRobotIsRefusedAtOnce) {
    EmulatedRobot emulated(pelorn_test::loopback(73, 2));
    auto driver = emulated.enabled_driver();
    const auto future = driver->run_async(smooth_move(joints(0.5), joints(0.6), 0.5));
    ASSERT_TRUE(completes_within(future, 0ms));
    EXPECT_EQ(future.get().code, Result::ErrorTrajectoryDidNotUpdate.code);
    EXPECT_FALSE(driver->is_running());
    // The pause gives a wrongly accepted trajectory time to reach the controller; counting at once
    // could pass merely because nothing had been sent yet.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(emulated.controller.count(6701), 0u);

    // Nothing was ever played: there is nothing to resume either.
    const auto resumed = driver->resume_async();
    ASSERT_TRUE(completes_within(resumed, 0ms));
    EXPECT_EQ(resumed.get().code, Result::Error.code);
}

TEST(ArvennCommands, FastStopWhileIdle) {
    EmulatedRobot emulated(pelorn_test::loopback(73, 3));
    auto driver = emulated.enabled_driver();
    const auto stop = driver->stop_async(true);
    ASSERT_TRUE(completes_within(stop, 1000ms));
    EXPECT_EQ(stop.get().code, Result::Success.code);
    // The stop's future may complete only after the packet has gone out, so the packet must
    // already be in the log.
    const auto sent = emulated.controller.wait_for(1201, 0ms);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->payload, std::vector<std::uint8_t> {2});
}

TEST(ArvennCommands, FastStopWhileRunningAbortsTheMotion) {
    EmulatedRobot emulated(pelorn_test::loopback(73, 4));
    auto driver = emulated.enabled_driver();
    const auto motion = driver->run_async(smooth_move(joints(0), joints(0.5), 4.0));
    // Fifty set-points put the arm well inside the 4 s motion, so the stop meets a moving robot
    // and leaves a remainder to resume.
    ASSERT_TRUE(emulated.controller.wait_for_count(6701, 50, 2000ms));

    const auto stop = driver->stop_async(true);
    // The stop call itself ends the motion's future, before the stop has been confirmed.
    ASSERT_TRUE(completes_within(motion, 0ms));
    EXPECT_EQ(motion.get().code, Result::ErrorTrajectoryAborted.code);
    ASSERT_TRUE(completes_within(stop, 1000ms));
    EXPECT_EQ(stop.get().code, Result::Success.code);
    EXPECT_FALSE(driver->is_running());

    // The stop went out alone: no set-point between the last servo command and the stop.
    const auto stop_packet = emulated.controller.wait_for(1201, 0ms);
    ASSERT_TRUE(stop_packet);
    EXPECT_EQ(stop_packet->payload, std::vector<std::uint8_t> {2});
    const double held = last_target(emulated);
    std::this_thread::sleep_for(100ms);
    // Sequence numbers order packets across command codes. The newest set-point must still be
    // older than the stop after 100 ms, which rules out a late one.
    EXPECT_EQ(emulated.controller.packets(6701).back().sequence < stop_packet->sequence, true);
    EXPECT_DOUBLE_EQ(last_target(emulated), held);

    // Resume continues the stopped trajectory where it was, ramping up from standstill.
    const auto resumed = driver->resume_async();
    EXPECT_TRUE(driver->is_running());
    ASSERT_TRUE(completes_within(resumed, 8000ms));
    EXPECT_EQ(resumed.get().code, Result::Success.code);
    // The original goal of 0.5 rad is reached, so resume played the rest of the stopped trajectory
    // rather than ending where the arm stood.
    EXPECT_NEAR(radians(emulated.controller.robot().position[0]), 0.5, 0.001);
}

// The second stop replaces the first while that is still pending. The replaced one completes as
// aborted although it is a stop itself, so no caller is left waiting.
TEST(ArvennCommands, TwoFastStopsInOnePeriod) {
    EmulatedRobot emulated(pelorn_test::loopback(73, 5));
    auto driver = emulated.enabled_driver();
    const auto first = driver->stop_async(true);
    const auto second = driver->stop_async(true);
    ASSERT_TRUE(completes_within(first, 0ms));
    EXPECT_EQ(first.get().code, Result::ErrorTrajectoryAborted.code);
    ASSERT_TRUE(completes_within(second, 1000ms));
    EXPECT_EQ(second.get().code, Result::Success.code);
}

// Resume answers success at once and leaves the running motion its own future, which still
// completes normally at the end.
TEST(ArvennCommands, ResumeWhileRunningChangesNothing) {
    EmulatedRobot emulated(pelorn_test::loopback(73, 6));
    auto driver = emulated.enabled_driver();
    const auto motion = driver->run_async(smooth_move(joints(0), joints(0.2), 1.0));
    const auto resumed = driver->resume_async();
    ASSERT_TRUE(completes_within(resumed, 0ms));
    EXPECT_EQ(resumed.get().code, Result::Success.code);
    ASSERT_TRUE(completes_within(motion, 4000ms));
    EXPECT_EQ(motion.get().code, Result::Success.code);
}

TEST(ArvennCommands, NewTrajectoryWhileRunningTakesOverAtACycle) {
    EmulatedRobot emulated(pelorn_test::loopback(73, 7));
    auto driver = emulated.enabled_driver();
    const auto first = driver->run_async(smooth_move(joints(0), joints(0.6), 3.0));
    ASSERT_TRUE(emulated.controller.wait_for_count(6701, 100, 3000ms));

    // From where the robot is now to a new goal.
    const auto here = driver->get_current_joint_position();
    const auto second = driver->run_async(smooth_move(here, joints(-0.2), 1.5));
    ASSERT_TRUE(completes_within(first, 0ms));
    // A motion replaced by a new trajectory ends with success, whereas one cut short by a stop
    // ends as aborted.
    EXPECT_EQ(first.get().code, Result::Success.code);
    EXPECT_TRUE(driver->is_running());
    ASSERT_TRUE(completes_within(second, 6000ms));
    EXPECT_EQ(second.get().code, Result::Success.code);
    EXPECT_NEAR(radians(emulated.controller.robot().position[0]), -0.2, 0.001);
}

TEST(ArvennCommands, BlendIntoDuringAMotionStartsFromTheMovingRobot) {
    EmulatedRobot emulated(pelorn_test::loopback(73, 8));
    auto driver = emulated.enabled_driver();
    const auto first = driver->run_async(smooth_move(joints(0), joints(0.8), 3.0));
    ASSERT_TRUE(emulated.controller.wait_for_count(6701, 200, 4000ms));

    // The new trajectory starts at 0.8 rad, the first one's goal, and not at the arm's present
    // position.
    const auto next = smooth_move(joints(0.8), joints(0.1), 2.0);
    const auto blended = driver->blend_into_async(next, 0.5);
    ASSERT_TRUE(completes_within(first, 0ms));
    EXPECT_EQ(first.get().code, Result::Success.code);

    // No jump: consecutive set-points stay close although the plan changed under way.
    ASSERT_TRUE(completes_within(blended, 10000ms));
    EXPECT_EQ(blended.get().code, Result::Success.code);
    const auto setpoints = emulated.controller.packets(6701);
    double largest_step = 0;
    // Compares neighbouring set-points of the first joint over the whole log, both motions
    // included. Jumping from 0.3 rad straight to 0.8 rad would show as a step of about 28.6
    // degrees.
    for (std::size_t i = 1; i < setpoints.size(); ++i) {
        const double step = floats_at(setpoints[i].payload, 0, 1)[0] - floats_at(setpoints[i - 1].payload, 0, 1)[0];
        largest_step = std::max(largest_step, std::abs(step));
    }
    EXPECT_LT(largest_step, 1.0);  // degrees per period
    EXPECT_NEAR(radians(emulated.controller.robot().position[0]), 0.1, 0.001);
}

TEST(ArvennCommands, PlannedStopBringsTheRobotToRest) {
    EmulatedRobot emulated(pelorn_test::loopback(73, 9));
    auto driver = emulated.enabled_driver();
    const auto motion = driver->run_async(smooth_move(joints(0), joints(1.0), 3.0));
    ASSERT_TRUE(emulated.controller.wait_for_count(6701, 200, 4000ms));
    // Marks where braking begins in the log, so that the steps of the motion before it are left
    // out below.
    const std::size_t before_stop = emulated.controller.count(6701);
    const auto stop = driver->stop_async(false);
    ASSERT_TRUE(completes_within(motion, 0ms));
    EXPECT_EQ(motion.get().code, Result::ErrorTrajectoryAborted.code);
    ASSERT_TRUE(completes_within(stop, 5000ms));
    EXPECT_EQ(stop.get().code, Result::Success.code);
    EXPECT_LT(radians(emulated.controller.robot().position[0]), 0.99);
    // A planned stop is made of set-points alone; the fast stop command must not appear.
    EXPECT_EQ(emulated.controller.count(1201), 0u);

    // From the stop on the set-points brake: never backwards, each step after the fastest no
    // larger than the one before, down to none (degrees per period; floats hold ~1e-5 here).
    const auto setpoints = emulated.controller.packets(6701);
    // Also guarantees that steps is not empty, which max_element's result and steps.back() depend
    // on.
    ASSERT_GT(setpoints.size(), before_stop + 10);
    std::vector<double> steps;
    // With before_stop at 200, the first step is packet 200 minus packet 199, so the hand-over
    // from motion to braking is checked too.
    for (std::size_t i = before_stop; i < setpoints.size(); ++i)
        steps.push_back(floats_at(setpoints[i].payload, 0, 1)[0] - floats_at(setpoints[i - 1].payload, 0, 1)[0]);
    constexpr double noise = 1e-4;
    // The arm may still speed up for a few set-points after the count was taken, so steps must
    // shrink only after the largest one.
    const auto fastest = std::max_element(steps.begin(), steps.end());
    // Without this, an arm that never moved would pass the braking checks with steps of zero.
    EXPECT_GT(*fastest, 0.01);  // it was moving when asked to stop
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_GT(steps[i], -noise) << "set-point " << before_stop + i;
        if (i > 0 && steps.begin() + static_cast<std::ptrdiff_t>(i) > fastest) {
            // The margin absorbs float rounding: after a step of 0.2000, 0.20005 passes and 0.2002
            // fails.
            EXPECT_LT(steps[i], steps[i - 1] + noise) << "set-point " << before_stop + i;
        }
    }
    EXPECT_LT(std::abs(steps.back()), noise);

    // At rest the target stays where the last set-point put it while the idle stream goes on.
    const double last = floats_at(setpoints.back().payload, 0, 1)[0];
    EXPECT_NEAR(emulated.controller.robot().target[0], last, 1e-6);
    // Fifty more idle packets prove that the stream is alive, so an unchanged set-point count
    // means none were sent, not that sending had stalled.
    ASSERT_TRUE(emulated.controller.wait_for_count(6703, emulated.controller.count(6703) + 50, 3000ms));
    EXPECT_EQ(emulated.controller.count(6701), setpoints.size());
    EXPECT_NEAR(emulated.controller.robot().target[0], last, 1e-6);
}

TEST(ArvennCommands, DisableDuringAMotionCompletesItsFuture) {
    EmulatedRobot emulated(pelorn_test::loopback(73, 10));
    auto driver = emulated.enabled_driver();
    const auto motion = driver->run_async(smooth_move(joints(0), joints(0.5), 4.0));
    ASSERT_TRUE(emulated.controller.wait_for_count(6701, 20, 2000ms));
    ASSERT_EQ(driver->disable().code, Result::Success.code);
    ASSERT_TRUE(completes_within(motion, 0ms));
    EXPECT_EQ(motion.get().code, Result::ErrorTrajectoryAborted.code);
    EXPECT_FALSE(driver->is_running());

    // A second enable also ends the motion it finds.
    ASSERT_TRUE(emulated.controller.wait_until(
        [&] { return driver->get_controller_status().code == ostrel::drivers::ControllerStatus::EnableRequired.code; },
        2000ms));
    ASSERT_EQ(driver->enable().code, Result::Success.code);
    // Enabling takes effect in the controller after the call returns, so the test waits for the
    // control mode before it commands a motion.
    ASSERT_TRUE(emulated.controller.wait_until([&] { return emulated.controller.robot().control_mode != 0; }, 2000ms));
    // The first motion left the arm part of the way along, so the next trajectory must start from
    // the position read now.
    const auto here = driver->get_current_joint_position();
    const auto again = driver->run_async(smooth_move(here, joints(0.5), 4.0));
    // The log still holds the first motion's set-points, so the target is the current count plus
    // 20; a bare 20 would be met at once.
    ASSERT_TRUE(emulated.controller.wait_for_count(6701, emulated.controller.count(6701) + 20, 2000ms));
    ASSERT_EQ(driver->enable().code, Result::Success.code);
    ASSERT_TRUE(completes_within(again, 0ms));
    EXPECT_EQ(again.get().code, Result::ErrorTrajectoryAborted.code);
}

}  // namespace
}  // namespace pelorn_test
