/*
 * Runs the driver against an emulated controller on loopback and checks both sides: the results
 * that the futures carry, and the packets the controller received. The streaming thread sends 6703
 * packets with zero speeds while idle and 6701 set-points while a motion plays, so counts of these
 * two codes show what the thread is doing. Tests that disturb a motion first wait for 20
 * set-points, so that the fault hits a motion under way. Packet counts accumulate, so a check for
 * continued streaming takes a baseline and waits for ten more. Each emulated robot has its own
 * loopback address.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_robot.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

using ostrel::drivers::Action;
using ostrel::drivers::ControllerStatus;
using ostrel::drivers::Trigger;

// Addresses loopback(74, x) belong to this file.

std::vector<double> joints(double value) { return std::vector<double>(6, value); }

// Sorts the gaps between consecutive arrivals and takes the middle one, so a few late packets on a
// busy machine don't spoil the figure as they would a mean. With an even number of gaps it takes
// the upper of the two middle ones: 3.9, 4.0, 4.1 and 30.0 give index 2, so 4.1. Fewer than two
// packets leave no gap and give 0.0, which fails the callers' check for 4.0 within 0.5.
double median_period_ms(const std::vector<arvenn::emulator::Packet>& packets) {
    std::vector<double> periods;
    for (std::size_t i = 1; i < packets.size(); ++i) {
        periods.push_back(std::chrono::duration<double, std::milli>(packets[i].arrival - packets[i - 1].arrival).count());
    }
    std::sort(periods.begin(), periods.end());
    return periods.empty() ? 0.0 : periods[periods.size() / 2];
}

TEST(ArvennStreaming, IdleSendsZeroSpeedEveryPeriod) {
    EmulatedRobot emulated(pelorn_test::loopback(74, 1));
    auto driver = emulated.enabled_driver();
    std::this_thread::sleep_for(500ms);
    const auto speeds = emulated.controller.packets(6703);
    // At 4 ms a packet, 500 ms holds about 125 packets; asking for more than 60 leaves room for a
    // slow machine, while the median below checks the rate itself.
    ASSERT_GT(speeds.size(), 60u);
    for (const auto& packet : speeds) {
        ASSERT_EQ(packet.payload.size(), 52u);
        // Offsets are in bytes: twelve floats fill bytes 0 to 47 and the time argument sits at 48,
        // which makes the 52 bytes checked above.
        EXPECT_EQ(floats_at(packet.payload, 0, 12), std::vector<float>(12, 0.0f));
        EXPECT_EQ(floats_at(packet.payload, 48, 1)[0], 0.06f);
    }
    EXPECT_EQ(emulated.controller.count(6701), 0u);
    EXPECT_EQ(emulated.controller.count(1201), 0u);
    EXPECT_NEAR(median_period_ms(speeds), 4.0, 0.5);
}

TEST(ArvennStreaming, ServosOffAtStartOnlyHoldTheRobot) {
    ScopedEnv level("OSTREL_LOG_LEVEL", "debug");
    EmulatedRobot emulated(pelorn_test::loopback(74, 2));
    auto driver = emulated.make_driver();
    // Until the first real-time record arrives, the control mode reads as servos off.
    StdoutCapture output;
    // The test enables the driver itself, with the capture already in place, because the lines it
    // waits for are printed as the streaming thread starts.
    ASSERT_EQ(driver->enable().code, Result::Success.code);
    EXPECT_TRUE(output.wait_for("\033[37m[ostrel.driver] Start streaming thread.\033[0m\n", 2000ms));
    EXPECT_TRUE(output.wait_for(
        "\033[37m[ostrel.driver] Control mode indicates that servos are off. Skip cycle for running motions...", 2000ms))
        << output.text();
    EXPECT_TRUE(emulated.controller.wait_for_count(6703, 10, 2000ms));
    EXPECT_EQ(emulated.controller.count(6701), 0u);
}

TEST(ArvennStreaming, TrajectoryRunsToSuccessAtTheGoal) {
    EmulatedRobot emulated(pelorn_test::loopback(74, 3));
    auto driver = emulated.enabled_driver();
    const std::vector<double> goal {0.3, -0.2, 0.4, 0.1, -0.5, 0.6};
    const auto trajectory = smooth_move(joints(0), goal, 1.0);
    const auto start = std::chrono::steady_clock::now();
    const auto future = driver->run_async(trajectory);
    EXPECT_TRUE(driver->is_running());
    ASSERT_TRUE(completes_within(future, 5000ms));
    EXPECT_EQ(future.get().code, Result::Success.code);
    // The lower bound shows that the one-second trajectory was played out in time and not skipped
    // to its goal; 50 ms is slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 950ms);
    EXPECT_FALSE(driver->is_running());

    const auto robot = emulated.controller.robot();
    for (std::size_t j = 0; j < 6; ++j) {
        EXPECT_NEAR(radians(robot.position[j]), goal[j], 0.001) << "joint " << j;
    }
    // Each set-point: the trajectory in degrees, single precision, and the time argument 0.06.
    const auto setpoints = emulated.controller.packets(6701);
    ASSERT_GE(setpoints.size(), trajectory.size());
    const auto last = setpoints.back();
    ASSERT_EQ(last.payload.size(), 76u);
    for (std::size_t j = 0; j < 6; ++j) {
        // Exact equality holds because the expected value is also worked out in double precision
        // and narrowed to float last. For the first joint, 0.3 rad becomes about 17.1887 degrees.
        // Changing the order of conversion in the driver could alter the last bit and fail here.
        EXPECT_EQ(floats_at(last.payload, 0, 6)[j], static_cast<float>(goal[j] * 180.0 / 3.141592653589793));
    }
    EXPECT_EQ(floats_at(last.payload, 72, 1)[0], 0.06f);
    EXPECT_NEAR(median_period_ms(setpoints), 4.0, 0.5);
    EXPECT_NEAR(driver->get_total_motion_time(), trajectory.duration, 1e-9);

    // Afterwards the stream goes back to zero-speed commands.
    const std::size_t speeds = emulated.controller.count(6703);
    EXPECT_TRUE(emulated.controller.wait_for_count(6703, speeds + 10, 1000ms));
}

TEST(ArvennStreaming, GoalNeverReachedKeepsTheFuturePending) {
    EmulatedRobot emulated(pelorn_test::loopback(74, 4));
    auto driver = emulated.enabled_driver();
    // 0.3 degrees behind the target: outside the goal tolerance, well inside the path limit.
    emulated.controller.set_following_error(0.3);
    // 0.3 degrees is about 0.005 rad, far below the 0.1 rad path limit, so the deviation check
    // doesn't end the motion. The trajectory lasts 0.4 s, so the 1.5 s wait goes well past its
    // end.
    const auto future = driver->run_async(smooth_move(joints(0), joints(0.2), 0.4));
    EXPECT_FALSE(completes_within(future, 1500ms));
    EXPECT_TRUE(driver->is_running());
    // The last point keeps being sent.
    const auto setpoints = emulated.controller.packets(6701);
    ASSERT_GT(setpoints.size(), 300u);
    // The motion itself takes about 100 set-points at 4 ms each. With more than 300 received, the
    // one 50 back has an index above 250, long after the trajectory's end, so equal payloads mean
    // that the last point is being repeated.
    EXPECT_EQ(setpoints.back().payload, setpoints[setpoints.size() - 50].payload);

    // The stop and the motion have separate futures: the stop succeeds, and the motion it cut
    // short reports that it was aborted.
    ASSERT_EQ(driver->stop_async(true).get().code, Result::Success.code);
    EXPECT_EQ(future.get().code, Result::ErrorTrajectoryAborted.code);
}

TEST(ArvennStreaming, EmergencyStopWhileIdleEndsNothing) {
    ScopedEnv level("OSTREL_LOG_LEVEL", "info");
    EmulatedRobot emulated(pelorn_test::loopback(74, 5));
    auto driver = emulated.enabled_driver();
    StdoutCapture output;
    emulated.controller.set_robot_state(6);
    // The driver has taken the report; the cycles after it run with the stop in the records.
    ASSERT_TRUE(emulated.controller.wait_until(
        [&] { return driver->get_controller_status().code == ControllerStatus::ManualInterventionRequired.code; },
        2000ms));
    EXPECT_TRUE(driver->keep_streaming.load());
    // The baseline is taken after the driver has reported the stop, so the ten further packets
    // come from cycles that ran with it. Only then does the missing log line below mean anything.
    const std::size_t held = emulated.controller.count(6703);
    EXPECT_TRUE(emulated.controller.wait_for_count(6703, held + 10, 1000ms));
    EXPECT_EQ(output.text().find("Emergency stop activated."), std::string::npos);
}

TEST(ArvennStreaming, EmergencyAndSafetyStopsEndMotionAndThread) {
    struct Case {
        std::string address;
        int state;
        int code;
        std::string line;
    };
    const Case cases[] = {
        {pelorn_test::loopback(74, 12), 6, Result::ErrorControllerEStopActive.code, "[ostrel.driver] Emergency stop activated.\n"},
        {pelorn_test::loopback(74, 13), 5, Result::ErrorControllerSafetyViolation.code,
         "[ostrel.driver] State safe stop or safe off activated: 5.\n"},
        {pelorn_test::loopback(74, 14), 10, Result::ErrorControllerSafetyViolation.code,
         "[ostrel.driver] State safe stop or safe off activated: 10.\n"},
    };
    ScopedEnv level("OSTREL_LOG_LEVEL", "info");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        EmulatedRobot emulated(c.address);
        auto driver = emulated.enabled_driver();
        StdoutCapture output;
        const auto future = driver->run_async(smooth_move(joints(0), joints(0.4), 3.0));
        // The stop must find a motion playing: the same emergency stop on an idle stream ends
        // neither motion nor thread, as the test above shows.
        ASSERT_TRUE(emulated.controller.wait_for_count(6701, 20, 2000ms));

        emulated.controller.set_robot_state(c.state);
        ASSERT_TRUE(completes_within(future, 1000ms));
        EXPECT_EQ(future.get().code, c.code);
        EXPECT_TRUE(output.wait_for(c.line, 1000ms));
        EXPECT_FALSE(driver->is_running());
        EXPECT_FALSE(driver->keep_streaming.load());
        // The thread has ended: the real-time stream was stopped and nothing streams.
        EXPECT_TRUE(emulated.controller.wait_for(6602, 1000ms));
        // Both codes are added up because a thread that was still alive could be sending either
        // one. At 4 ms a cycle, 50 ms would add about twelve packets.
        const std::size_t sent = emulated.controller.count(6703) + emulated.controller.count(6701);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(emulated.controller.count(6703) + emulated.controller.count(6701), sent);
        // With the thread gone, the future must already have its result or get it without a
        // streaming cycle; get() has no time limit here.
        EXPECT_EQ(driver->run_async(smooth_move(joints(0), joints(0.1), 1.0)).get().code,
                  Result::ErrorControllerEnableMotors.code);
    }
}

TEST(ArvennStreaming, PathDeviationEndsTheMotionWhenMonitored) {
    EmulatedRobot emulated(pelorn_test::loopback(74, 6));
    auto driver = emulated.enabled_driver();
    StdoutCapture output;
    const auto future = driver->run_async(smooth_move(joints(0), joints(0.4), 3.0));
    ASSERT_TRUE(emulated.controller.wait_for_count(6701, 20, 2000ms));

    // The 0.17 rad error exceeds the 0.1 rad limit named in the expected warning.
    emulated.controller.set_following_error(10.0);  // about 0.17 rad
    ASSERT_TRUE(completes_within(future, 1000ms));
    EXPECT_EQ(future.get().code, Result::Error.code);
    EXPECT_TRUE(output.wait_for("\033[1;33m[ostrel.driver] Position deviation of current and desired state exceed "
                                "safety threshold of 0.100000 [rad].\033[0m\n",
                                1000ms))
        << output.text();
    // A zero wait: the stop request must already have reached the controller by the time the
    // warning has been seen.
    const auto stop = emulated.controller.wait_for(1201, 0ms);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->payload, std::vector<std::uint8_t> {1});
    // Unlike an emergency or safety stop, a path deviation ends the motion but leaves the thread
    // streaming, so the next motion needs no new enable.
    EXPECT_TRUE(driver->keep_streaming.load());

    // Unmonitored, the same deviation lets the motion go on.
    driver->monitor_path_deviation = false;
    // The held robot settles first, so that the next motion starts where it stands.
    auto here = driver->get_current_joint_position();
    // Two readings 20 ms apart that agree within 1e-6 rad count as standing still. The loop gives
    // up after about two seconds and goes on with the last reading.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(20ms);
        const auto now = driver->get_current_joint_position();
        const bool still = ostrel::drivers::Driver::are_positions_within(now, here, 1e-6);
        here = now;
        if (still) break;
    }
    auto goal = here;
    goal[0] += 0.2;
    // The following error is still 10 degrees, so the arm can't reach the goal and the future
    // stays pending after the 0.5 s trajectory has run out.
    const auto unmonitored = driver->run_async(smooth_move(here, goal, 0.5));
    EXPECT_FALSE(completes_within(unmonitored, 1000ms));
    EXPECT_TRUE(driver->is_running());
    EXPECT_EQ(driver->stop_async(true).get().code, Result::Success.code);
}

TEST(ArvennStreaming, PauseResumeAndEvents) {
    EmulatedRobot emulated(pelorn_test::loopback(74, 7));
    auto driver = emulated.enabled_driver();
    driver->pausing_duration = 0.2;
    // Event times start at -1, which no trajectory time can equal, so a value of zero or more
    // means that the action has run.
    std::atomic<double> fired_at {-1.0};
    std::atomic<double> pause_at {-1.0};
    const auto at = [](double when) {
        return Trigger {[when](const std::shared_ptr<ostrel::Robot>&, double time, const std::vector<double>&,
                               const ostrel::Trajectory&) { return time >= when; }};
    };
    driver->add_event(at(0.5), Action {[&](double time) { fired_at = time; }});
    // Where the pause is asked for: well into the motion, with the arm moving.
    driver->add_event(at(0.7), Action {[&](double time) { pause_at = time; }});

    const auto motion = driver->run_async(smooth_move(joints(0), joints(0.5), 2.0));
    ASSERT_TRUE(emulated.controller.wait_until([&] { return pause_at.load() >= 0.0; }, 5000ms));
    EXPECT_GE(fired_at.load(), 0.5);
    // The action overwrites fired_at on each call, and this is read only after the 0.7 s event. A
    // value still below 0.52 therefore shows both that it fired within about five cycles and that
    // it didn't fire again.
    EXPECT_LT(fired_at.load(), 0.52);

    // A completed pause ends the motion where it holds.
    EXPECT_TRUE(driver->pause());
    ASSERT_TRUE(completes_within(motion, 2000ms));
    EXPECT_EQ(motion.get().code, Result::Success.code);
    EXPECT_FALSE(driver->is_running());
    const double held = emulated.controller.robot().position[0];
    // The bounds rule out a hold at the start, 0 rad, or at the goal, 0.5 rad: the arm stopped on
    // the way.
    EXPECT_GT(radians(held), 0.05);
    EXPECT_LT(radians(held), 0.45);
    std::this_thread::sleep_for(100ms);
    EXPECT_NEAR(emulated.controller.robot().position[0], held, degrees(0.001));

    // The paused motion's future has already ended with success, so the rest of the trajectory is
    // followed through a new one.
    const auto resumed = driver->resume_async();
    EXPECT_TRUE(driver->is_running());
    ASSERT_TRUE(completes_within(resumed, 5000ms));
    EXPECT_EQ(resumed.get().code, Result::Success.code);
    EXPECT_NEAR(radians(emulated.controller.robot().position[0]), 0.5, 0.001);
}

TEST(ArvennStreaming, FailingEventLeavesTheMotionGoing) {
    EmulatedRobot emulated(pelorn_test::loopback(74, 8));
    auto driver = emulated.enabled_driver();
    driver->add_event(Trigger {[](const std::shared_ptr<ostrel::Robot>&, double time, const std::vector<double>&,
                                  const ostrel::Trajectory&) { return time > 0.1; }},
                      Action {[](double) { throw std::runtime_error("gripper jammed"); }});
    // The event throws at about 0.1 s, well before the 0.5 s motion ends; the exception must not
    // reach the motion's result or end the streaming thread.
    const auto motion = driver->run_async(smooth_move(joints(0), joints(0.2), 0.5));
    ASSERT_TRUE(completes_within(motion, 3000ms));
    EXPECT_EQ(motion.get().code, Result::Success.code);
    EXPECT_TRUE(driver->keep_streaming.load());
}

TEST(ArvennStreaming, FiveJointArmSkipsTheFourthControllerJoint) {
    arvenn::emulator::Options options;
    options.dof = 5;
    EmulatedRobot emulated(pelorn_test::loopback(74, 9), options);
    auto driver = emulated.enabled_driver();
    emulated.controller.set_position({10, 20, 30, 0, 50, 60});
    // Waits on the last arm joint, index 4, which reads controller joint 5. The records arrive on
    // their own schedule, so reading at once could return the old position.
    ASSERT_TRUE(emulated.controller.wait_until(
        [&] { return std::abs(driver->get_current_joint_position()[4] - radians(60)) < 1e-6; }, 2000ms));
    const auto here = driver->get_current_joint_position();
    ASSERT_EQ(here.size(), 5u);
    const double expected[] = {10, 20, 30, 50, 60};
    for (std::size_t j = 0; j < 5; ++j) {
        EXPECT_NEAR(here[j], radians(expected[j]), 1e-6) << "joint " << j;
    }

    const std::vector<double> goal {0.1, 0.2, 0.3, 0.4, 0.5};
    const auto future = driver->run_async(smooth_move(here, goal, 0.5));
    ASSERT_TRUE(completes_within(future, 4000ms));
    EXPECT_EQ(future.get().code, Result::Success.code);
    const auto setpoints = emulated.controller.packets(6701);
    ASSERT_FALSE(setpoints.empty());
    for (const auto& packet : setpoints) {
        // A set-point holds six positions, six velocities and six accelerations as 4-byte floats,
        // so the blocks begin at bytes 0, 24 and 48. Controller joint 3 lies 12 bytes into each:
        // 12, 36 and 60.
        EXPECT_EQ(floats_at(packet.payload, 12, 1)[0], 0.0f);  // position of controller joint 3
        EXPECT_EQ(floats_at(packet.payload, 36, 1)[0], 0.0f);  // its velocity
        EXPECT_EQ(floats_at(packet.payload, 60, 1)[0], 0.0f);  // its acceleration
    }
    const auto last = floats_at(setpoints.back().payload, 0, 6);
    // Arm joints 3 and 4 move up one place to controller joints 4 and 5, past the unused one.
    EXPECT_EQ(last[4], static_cast<float>(0.4 * 180.0 / 3.141592653589793));
    EXPECT_EQ(last[5], static_cast<float>(0.5 * 180.0 / 3.141592653589793));
}

TEST(ArvennStreaming, RealtimeChannelDyingEndsTheMotion) {
    enum class Death { Alarm, Silence };
    for (const Death death : {Death::Alarm, Death::Silence}) {
        SCOPED_TRACE(death == Death::Alarm ? "alarm 3014" : "silence");
        EmulatedRobot emulated(death == Death::Alarm ? pelorn_test::loopback(74, 10) : pelorn_test::loopback(74, 11));
        auto driver = emulated.enabled_driver();
        StdoutCapture output;
        // Six seconds is longer than either deadline below, so the motion can't end by simply
        // reaching its goal.
        const auto future = driver->run_async(smooth_move(joints(0), joints(0.5), 6.0));
        ASSERT_TRUE(emulated.controller.wait_for_count(6701, 20, 2000ms));

        const auto died = std::chrono::steady_clock::now();
        if (death == Death::Alarm) {
            ASSERT_TRUE(emulated.controller.send_alarm(3014));
        } else {
            emulated.controller.set_silent(arvenn::emulator::Channel::Realtime, true);
        }
        // Silence is noticed by the client after a second; then it takes a few cycles.
        ASSERT_TRUE(completes_within(future, death == Death::Alarm ? 500ms : 2500ms));
        EXPECT_EQ(future.get().code, Result::ErrorControllerConnection.code);
        EXPECT_LT(std::chrono::steady_clock::now() - died, death == Death::Alarm ? 500ms : 2500ms);
        EXPECT_TRUE(output.wait_for("\033[1;31m[ostrel.driver] Lost the real-time connection to the robot.\033[0m",
                                    1000ms))
            << output.text();
        EXPECT_FALSE(driver->is_running());
        // Only the motion ended; the thread goes on and later motions end the same way.
        EXPECT_TRUE(driver->keep_streaming.load());
        const auto here = driver->get_current_joint_position();
        auto goal = here;
        goal[0] += 0.1;
        const auto next = driver->run_async(smooth_move(here, goal, 0.5));
        ASSERT_TRUE(completes_within(next, 500ms));
        // The result is a lost connection and not the motors-off error given after an emergency
        // stop, because here the thread is still running to judge the new motion.
        EXPECT_EQ(next.get().code, Result::ErrorControllerConnection.code);
    }
}

}  // namespace
}  // namespace pelorn_test
