#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <ostrel/motion.hpp>

#include "emulated_robot.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

// Addresses loopback(202, x) belong to this file.

constexpr double period = 0.004;

// The fastest TCP speed of the arm over consecutive joint positions one period apart; the arm's
// joints follow the rail's one.
double fastest_tcp(const ostrel::RobotArm& arm, const std::vector<std::vector<double>>& positions) {
    double fastest = 0.0;
    for (std::size_t k = 1; k < positions.size(); ++k) {
        const std::vector<double> before(positions[k - 1].begin() + 1, positions[k - 1].end());
        const std::vector<double> after(positions[k].begin() + 1, positions[k].end());
        fastest = std::max(fastest, arm.calculate_tcp(before).translational_distance(arm.calculate_tcp(after)) / period);
    }
    return fastest;
}

// An arm on a linear axis, driven as one six-joint robot: the limit holds for the arm's TCP in the
// set-points that the controller receives.
TEST(ArvennTcpLimit, AnArmOnALinearAxisKeepsItsTcpWithinTheLimit) {
    EmulatedRobot emulated(pelorn_test::loopback(202, 1));
    auto arm = ostrel::RobotArm::generic_five_axis("arm");
    auto cell = std::make_shared<ostrel::CompositeRobot>(
        "cell", std::vector<std::shared_ptr<ostrel::Robot>> {std::make_shared<ostrel::LinearAxis>("rail", 2.0), arm});
    auto planner = std::make_shared<ostrel::Planner>(std::make_shared<ostrel::Environment>(cell), period);
    auto driver = std::make_shared<ArvennDriver>(planner, emulated.address);
    ASSERT_EQ(driver->enable().code, Result::Success.code);

    const auto start = driver->get_current_joint_position();
    ASSERT_EQ(start.size(), 6u);
    auto goal = start;
    const double span[] = {0.3, 0.8, 0.5, -0.6, 0.7, 0.5};
    for (std::size_t j = 0; j < goal.size(); ++j) {
        goal[j] += span[j];
    }
    const auto move = smooth_move(start, goal, 5.0);
    const double limit = fastest_tcp(*arm, move.positions) / 2.0;

    driver->set_tcp_velocity_constraint(limit);
    emulated.controller.clear();
    const auto motion = driver->run_async(move);
    ASSERT_TRUE(completes_within(motion, 30s));
    EXPECT_EQ(motion.get().code, Result::Success.code);

    std::vector<std::vector<double>> set_points;
    for (const auto& packet : emulated.controller.packets(6701)) {
        std::vector<double> joints;
        for (const float value : floats_at(packet.payload, 0, 6)) {
            joints.push_back(radians(value));
        }
        set_points.push_back(joints);
    }
    ASSERT_GT(set_points.size(), move.times.size());
    // Single-precision degrees on the wire: a margin for their rounding.
    EXPECT_LE(fastest_tcp(*arm, set_points), limit * 1.02 + 1e-3);
    driver->disconnect();
}

}  // namespace
}  // namespace pelorn_test
