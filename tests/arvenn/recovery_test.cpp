#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_robot.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

// Addresses loopback(181, x) belong to this file.

// A stop that ended the streaming thread, the operator's reset, then enable and a motion given
// the moment enable returns: the new thread must judge it on what the controller says now, not
// on the record from before the stop that the real-time handle still holds.
struct Recovery {
    const char* name;
    int host;
    int stop_state;  // the robot state that ends the motion and the thread
    int ending;      // the result code of the motion it ended
};

// Enables once the driver has heard that the servos are off (before, enable would not switch
// them on again), and gives a motion the moment enable returns: it runs to its goal.
void enable_and_move_at_once(ArvennDriver& driver, EmulatedRobot& emulated) {
    ASSERT_TRUE(emulated.controller.wait_until(
        [&] { return driver.get_controller_status().code == ostrel::drivers::ControllerStatus::EnableRequired.code; },
        2000ms));
    ASSERT_EQ(driver.enable().code, Result::Success.code);

    const auto here = driver.get_current_joint_position();
    auto goal = here;
    goal[0] += 0.1;
    const auto motion = driver.run_async(smooth_move(here, goal, 0.5));
    ASSERT_TRUE(completes_within(motion, 5000ms));
    EXPECT_EQ(motion.get().code, Result::Success.code);
    EXPECT_TRUE(driver.keep_streaming.load());
    EXPECT_NEAR(radians(emulated.controller.robot().position[0]), goal[0], 0.001);
}

// Names the case in test output rather than dumping its bytes.
void PrintTo(const Recovery& c, std::ostream* out) { *out << c.name; }

class ArvennRecovery : public ::testing::TestWithParam<Recovery> {};

TEST_P(ArvennRecovery, FirstMotionAfterEnableIsJudgedOnNewRecords) {
    const Recovery& c = GetParam();
    EmulatedRobot emulated(pelorn_test::loopback(181, c.host));
    auto driver = emulated.enabled_driver();
    const auto stopped = driver->run_async(smooth_move(std::vector<double>(6, 0.0), std::vector<double>(6, 0.3), 3.0));
    ASSERT_TRUE(emulated.controller.wait_for_count(6701, 20, 2000ms));
    emulated.controller.set_robot_state(c.stop_state);
    ASSERT_TRUE(completes_within(stopped, 2000ms));
    ASSERT_EQ(stopped.get().code, c.ending);
    ASSERT_TRUE(emulated.controller.wait_until([&] { return !emulated.controller.streaming(); }, 2000ms));

    // The operator resets the controller to safe off.
    emulated.controller.set_robot_state(3);
    enable_and_move_at_once(*driver, emulated);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ArvennRecovery,
    ::testing::Values(Recovery {"EmergencyStop", 1, 6, Result::ErrorControllerEStopActive.code},
                      Recovery {"SafeStop", 2, 5, Result::ErrorControllerSafetyViolation.code},
                      Recovery {"SafeStop9", 3, 9, Result::ErrorControllerSafetyViolation.code}),
    [](const ::testing::TestParamInfo<Recovery>& info) { return std::string(info.param.name); });

// After disable and enable the records of a robot standing still repeat the last one byte for
// byte; a motion given at once still starts, a little later.
TEST(ArvennRecoveryAfterDisable, MotionGivenAtOnceStillRuns) {
    EmulatedRobot emulated(pelorn_test::loopback(181, 10));
    auto driver = emulated.enabled_driver();
    ASSERT_EQ(driver->disable().code, Result::Success.code);
    enable_and_move_at_once(*driver, emulated);
}

}  // namespace
}  // namespace pelorn_test
