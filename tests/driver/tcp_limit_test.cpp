/*
 * Checks that the TCP velocity limit works when the arm is only a part of the robot or of the
 * trajectory. The placements put an arm behind a linear axis or behind another arm; for each, the
 * test measures the natural TCP speed, sets half of it as the limit, plays the trajectory through
 * the driver's time scaler and measures again. The time scaler is stepped directly, so no driver
 * cycle runs. Two further tests cover a robot without an arm and a trajectory with the wrong joint
 * count, where the limit is not applied and an error line is printed.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ostrel/motion.hpp>

#include "test_driver.hpp"
#include "tests/playback/capture_stdout.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::drivers;
using namespace pelorn_test;

// The planners here use the same step, so two successive played positions lie one dt apart;
// fastest_tcp relies on this when it divides by dt.
constexpr double dt = 0.004;

// A quintic joint move, at rest at both ends, sampled every dt. Its speed rises gently enough for the
// first approach of the TCP limit to keep up.
Trajectory smooth(const std::vector<double>& from, const std::vector<double>& to, double duration) {
    // Rounding absorbs a quotient that falls just beside a whole number, and the duration is then
    // set again from the step count so that it equals the last sample time. 5.0 s gives 1250 steps
    // and 1251 samples. The duration must cover at least one step, since s divides by the count.
    const auto steps = static_cast<std::size_t>(std::llround(duration / dt));
    Trajectory trajectory {from.size()};
    trajectory.duration = static_cast<double>(steps) * dt;
    for (std::size_t k = 0; k <= steps; ++k) {
        const double s = static_cast<double>(k) / static_cast<double>(steps);
        // p runs from 0 to 1 and v is its derivative over time. Halfway, p = 0.125 * (10 - 7.5 +
        // 1.5) = 0.5, and v peaks at 1.875 / duration, which is 0.375 per second for a 5 s move.
        // Both ends have v = 0.
        const double p = s * s * s * (10 - 15 * s + 6 * s * s);
        const double v = 30 * s * s * (1 - s) * (1 - s) / trajectory.duration;
        std::vector<double> position(from.size()), velocity(from.size()), acceleration(from.size(), 0.0);
        for (std::size_t j = 0; j < from.size(); ++j) {
            position[j] = from[j] + (to[j] - from[j]) * p;
            velocity[j] = (to[j] - from[j]) * v;
        }
        trajectory.times.push_back(static_cast<double>(k) * dt);
        trajectory.positions.push_back(position);
        trajectory.velocities.push_back(velocity);
        trajectory.accelerations.push_back(acceleration);
    }
    return trajectory;
}

std::vector<double> joined(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The fastest TCP speed of the arm whose joints start at `first` in each position, one position
// per control period.
double fastest_tcp(const RobotArm& arm, const std::vector<std::vector<double>>& positions, std::size_t first) {
    double fastest = 0.0;
    // Starts at the second position because a speed needs a pair; fewer than two positions give 0.
    for (std::size_t k = 1; k < positions.size(); ++k) {
        // Cuts the arm's own joints out of a position that may also hold a rail or another arm.
        const auto joints = [&](std::size_t i) {
            const auto begin = positions[i].begin() + static_cast<std::ptrdiff_t>(first);
            return std::vector<double>(begin, begin + static_cast<std::ptrdiff_t>(arm.get_degrees_of_freedom()));
        };
        // The speed is the straight distance between two successive TCP positions divided by the
        // period.
        fastest = std::max(fastest, arm.calculate_tcp(joints(k - 1)).translational_distance(arm.calculate_tcp(joints(k))) / dt);
    }
    return fastest;
}

struct Placement {
    const char* what;
    std::shared_ptr<Planner> planner;
    std::shared_ptr<Robot> robot;  // the driver's
    std::shared_ptr<RobotArm> arm;
    Trajectory trajectory;
    std::size_t arm_first;  // the arm's first joint within the trajectory
};

// A planner over a cell of a linear axis carrying the arm.
std::shared_ptr<Planner> rail_cell(const std::shared_ptr<RobotArm>& arm) {
    // The rail comes first in the cell, so in a trajectory of the whole cell the arm's joints
    // start at index 1.
    auto cell = std::make_shared<CompositeRobot>(
        "cell", std::vector<std::shared_ptr<Robot>> {std::make_shared<LinearAxis>("rail", 2.0), arm});
    return std::make_shared<Planner>(std::make_shared<Environment>(cell), dt);
}

std::vector<Placement> placements() {
    const std::vector<double> rail_from {0.2}, rail_to {0.6};
    std::vector<Placement> all;
    {
        // An arm on a linear axis, driven as one robot.
        auto arm = RobotArm::generic_six_axis("arm");
        // No robot is named, so the driver takes the whole cell, and the limit has to find the arm
        // inside it.
        all.push_back({"arm on a rail, the robot's own trajectory", rail_cell(arm), nullptr, arm,
                       smooth(joined(rail_from, home), joined(rail_to, away), 5.0), 1});
    }
    {
        // The driver's robot is the arm of a cell on a rail.
        auto arm = RobotArm::generic_six_axis("arm");
        auto planner = rail_cell(arm);
        all.push_back({"the arm of a cell, the cell's trajectory", planner, arm, arm,
                       smooth(joined(rail_from, home), joined(rail_to, away), 5.0), 1});
        // This trajectory has six joints and no rail, so the arm starts at 0 although it starts at
        // 1 in the cell.
        all.push_back({"the arm of a cell, the arm's trajectory", planner, arm, arm, smooth(home, away, 5.0), 0});
    }
    {
        // A trajectory over two arms: the driver's robot is the second.
        auto [planner, other] = two_arm_cell();
        // The arms move in opposite directions between the same positions, and the driver's arm
        // occupies joints 6 to 11.
        all.push_back({"the second of two arms", planner, other, std::dynamic_pointer_cast<RobotArm>(other),
                       smooth(joined(away, home), joined(home, away), 5.0), 6});
    }
    return all;
}

TEST(CompositeTcpLimit, TheArmOfACompositeRobotKeepsItsTcpWithinTheLimit) {
    for (auto& placement : placements()) {
        SCOPED_TRACE(placement.what);
        TestDriver driver {placement.planner, placement.robot};
        const double natural = fastest_tcp(*placement.arm, placement.trajectory.positions, placement.arm_first);
        // Half the natural speed guarantees that the limit has to act somewhere along the motion.
        const double limit = natural / 2.0;

        driver.set_tcp_velocity_constraint(limit);
        ASSERT_TRUE(driver.time_scaler.get_tcp_velocity_constraint());
        // The constraint must refer to the arm itself, even when the driver's robot is the
        // composite around it.
        EXPECT_EQ(driver.time_scaler.get_tcp_velocity_constraint()->robot_arm, placement.arm);
        ASSERT_TRUE(driver.time_scaler.set_trajectory(&placement.trajectory));
        std::vector<std::vector<double>> played;
        State state;
        // The cap ends the loop if the motion never plays out. At one period per step it allows 40
        // s, against 5 s for the unlimited motion.
        for (int k = 0; k < 10000 && driver.time_scaler.next(state) != TimeScaler::PlayedOut; ++k) {
            played.push_back(state.position);
        }
        // Slowing down must not cut the motion short: the last state played is exactly the
        // trajectory's final position.
        ASSERT_EQ(played.back(), placement.trajectory.positions.back());
        // The scaler approaches the limit step by step, so the measured speed may exceed it by 2
        // percent.
        EXPECT_LE(fastest_tcp(*placement.arm, played, placement.arm_first), limit * 1.02);
        // The limit, not the trajectory, kept the TCP below it: the motion took longer.
        EXPECT_GT(played.size(), placement.trajectory.times.size() * 11 / 10);
    }
}

TEST(CompositeTcpLimit, WithoutAnArmToLimitItSaysSoAtErrorLevel) {
    // Two linear axes form a robot with joints but no arm, so there is no TCP to limit and the
    // constraint must stay unset.
    auto rails = std::make_shared<CompositeRobot>(
        "gantry", std::vector<std::shared_ptr<Robot>> {std::make_shared<LinearAxis>("x", 2.0),
                                                        std::make_shared<LinearAxis>("y", 2.0)});
    TestDriver driver {std::make_shared<Planner>(std::make_shared<Environment>(rails), dt)};
    ostrel::testing::CoutCapture capture;
    driver.set_tcp_velocity_constraint(0.25);
    EXPECT_FALSE(driver.time_scaler.get_tcp_velocity_constraint());
    const std::string expected = "\033[1;31m[ostrel.driver] The robot has no arm to limit the TCP velocity of.\033[0m\n";
    // The captured text is searched once more after the wait, so the check fails if the line has
    // not arrived by then.
    EXPECT_NE(capture.wait_for([&](const std::string& text) { return text.find(expected) != std::string::npos; }).find(expected),
              std::string::npos);
}

TEST(CompositeTcpLimit, ATrajectoryThatTheArmDoesNotFitIsReportedAtErrorLevel) {
    TestDriver driver {six_axis_planner()};
    driver.set_tcp_velocity_constraint(0.25);
    ostrel::testing::CoutCapture capture;
    // Three joints cannot be given to a six-joint arm. The trajectory is still accepted and
    // played, just without the limit.
    const auto three_joints = smooth({0, 0, 0}, {0.1, 0.1, 0.1}, 0.2);
    ASSERT_TRUE(driver.time_scaler.set_trajectory(&three_joints));
    const std::string expected =
        "\033[1;31m[ostrel.driver] The TCP velocity limit does not fit the trajectory's joints and is not applied.\033[0m\n";
    EXPECT_NE(capture.wait_for([&](const std::string& text) { return text.find(expected) != std::string::npos; }).find(expected),
              std::string::npos);
    State state;
    for (int k = 0; k < 5; ++k) {
        driver.time_scaler.next(state);
        // A scale of 1.0 means that the TCP limit does not slow the motion at all.
        EXPECT_EQ(driver.time_scaler.get_scale_tcp(), 1.0);
    }
}

}  // namespace
