#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_robot.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

// Addresses loopback(115, x) belong to this file.

using arvenn::emulator::Channel;
using ostrel::drivers::ControllerStatus;
using std::chrono::steady_clock;

// Where the arm stands, far from the zeros that a handle holds before the controller reports.
const arvenn::emulator::Joints arm_degrees {40, -20, 30, 10, 50, -60};

arvenn::emulator::Options standing_arm() {
    arvenn::emulator::Options options;
    options.initial_position = arm_degrees;
    return options;
}

std::vector<double> arm_radians(double offset = 0.0) {
    std::vector<double> joints;
    for (const double value : arm_degrees) {
        joints.push_back(radians(value) + offset);
    }
    return joints;
}

// The largest joint difference (radians) between two set-points given in degrees.
double largest_difference(const std::vector<float>& a, const std::vector<double>& b_radians) {
    double largest = 0.0;
    for (std::size_t joint = 0; joint < b_radians.size(); ++joint) {
        largest = std::max(largest, std::abs(radians(a[joint]) - b_radians[joint]));
    }
    return largest;
}

// Every set-point the controller received starts at the arm and moves on in small steps, so none
// is ever far from where the arm is.
void expect_set_points_follow_the_arm(const arvenn::emulator::Controller& controller) {
    const auto set_points = controller.packets(6701);
    ASSERT_FALSE(set_points.empty());
    EXPECT_LT(largest_difference(floats_at(set_points.front().payload, 0, 6), arm_radians()), 0.01);
    double largest_step = 0.0;
    for (std::size_t k = 1; k < set_points.size(); ++k) {
        const auto before = floats_at(set_points[k - 1].payload, 0, 6);
        std::vector<double> before_radians(before.begin(), before.end());
        std::transform(before_radians.begin(), before_radians.end(), before_radians.begin(), radians);
        largest_step = std::max(largest_step, largest_difference(floats_at(set_points[k].payload, 0, 6), before_radians));
    }
    EXPECT_LT(largest_step, 0.01);
}

// The robot state is reported but the position is not: the handle holds a robot ready to move at
// zeros. enable waits for the position, within the servo bound, and gives up without moving
// anything; once the records come, even late, enable and a motion from where the arm stands work.
TEST(ArvennFirstRecord, EnableWaitsForTheControllersFirstPositionReport) {
    EmulatedRobot emulated(pelorn_test::loopback(115, 1), standing_arm());
    auto& controller = emulated.controller;
    controller.set_robot_state(1);
    controller.set_monitoring_held(true);
    auto driver = emulated.make_driver();
    ASSERT_TRUE(controller.inject(Channel::Command, 102, {1}));
    ASSERT_TRUE(controller.wait_until(
        [&] { return driver->get_controller_status().code == ControllerStatus::ReadyToMove.code; }, 2000ms));
    EXPECT_EQ(driver->get_current_joint_position(), std::vector<double>(6, 0.0));

    // The client closes a command channel that stays silent for about 2 s: a packet that is no
    // record keeps it open while the records are held.
    std::atomic<bool> held {true};
    std::thread keep_alive([&] {
        while (held.load()) {
            controller.inject(Channel::Command, 91, {0});
            std::this_thread::sleep_for(200ms);
        }
    });

    const auto began = steady_clock::now();
    EXPECT_EQ(driver->enable().code, Result::ErrorControllerConnection.code);
    const auto took = steady_clock::now() - began;
    EXPECT_GE(took, 5000ms);
    EXPECT_LT(took, 9000ms);
    EXPECT_EQ(driver->move_to_async(arm_radians(0.2), false).get().code, Result::ErrorControllerEnableMotors.code);
    EXPECT_EQ(controller.count(6601), 0u);
    EXPECT_EQ(controller.count(6701), 0u);

    // The records come late, while enable waits for them.
    controller.clear();
    const auto enabled = driver->enable_async();
    std::this_thread::sleep_for(500ms);
    controller.set_monitoring_held(false);
    held.store(false);
    keep_alive.join();
    ASSERT_TRUE(completes_within(enabled, 10000ms));
    ASSERT_EQ(enabled.get().code, Result::Success.code);

    const auto motion = driver->move_to_async(arm_radians(0.2), false);
    ASSERT_TRUE(completes_within(motion, 10000ms));
    EXPECT_EQ(motion.get().code, Result::Success.code);
    expect_set_points_follow_the_arm(controller);
}

// A command channel that drops takes its records with it: the position reads as zeros again, and
// a motion planned now would start there. It ends at once instead, and the stream stays idle.
TEST(ArvennFirstRecord, ACommandWithoutAReportedPositionEndsAtOnce) {
    EmulatedRobot emulated(pelorn_test::loopback(115, 2), standing_arm());
    auto& controller = emulated.controller;
    auto driver = emulated.enabled_driver();
    ASSERT_TRUE(controller.wait_until(
        [&] { return std::abs(driver->get_current_joint_position()[0] - radians(arm_degrees[0])) < 1e-3; }, 2000ms));

    controller.close_command_connections();
    ASSERT_TRUE(controller.wait_until(
        [&] { return driver->get_current_joint_position() == std::vector<double>(6, 0.0); }, 2000ms));
    controller.clear();

    const auto motion = driver->move_to_async(arm_radians(0.2), false);
    ASSERT_TRUE(completes_within(motion, 0ms));
    EXPECT_EQ(motion.get().code, Result::ErrorControllerConnection.code);
    // The idle stream goes on and carries no set-point.
    ASSERT_TRUE(controller.wait_for_count(6703, 50, 2000ms));
    EXPECT_EQ(controller.count(6701), 0u);
}

}  // namespace
}  // namespace pelorn_test
