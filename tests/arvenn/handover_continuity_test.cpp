#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_robot.hpp"
#include "handover_support.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

// Addresses loopback(120, x) and loopback(121, x) belong to this file.

// The largest second difference between consecutive samples of any joint, in degrees.
double largest_sample_bend(const std::vector<std::vector<double>>& samples) {
    double largest = 0.0;
    for (std::size_t k = 2; k < samples.size(); ++k) {
        for (std::size_t j = 0; j < samples[k].size(); ++j) {
            const double bend = samples[k][j] - 2 * samples[k - 1][j] + samples[k - 2][j];
            largest = std::max(largest, std::abs(degrees(bend)));
        }
    }
    return largest;
}

// The largest second difference of the set-point positions of any joint, in degrees per cycle
// squared, over the set-points [from, to), and the index of the middle one.
std::pair<double, std::size_t> largest_setpoint_bend(const std::vector<arvenn::emulator::Packet>& setpoints,
                                                     std::size_t from, std::size_t to) {
    std::pair<double, std::size_t> largest {0.0, 0};
    to = std::min(to, setpoints.size());
    for (std::size_t i = std::max<std::size_t>(from, 2); i < to; ++i) {
        const auto a = setpoint_values(setpoints[i - 2], positions_at);
        const auto b = setpoint_values(setpoints[i - 1], positions_at);
        const auto c = setpoint_values(setpoints[i], positions_at);
        for (std::size_t j = 0; j < 6; ++j) {
            const double bend = std::abs(c[j] - 2 * b[j] + a[j]);
            if (bend > largest.first) {
                largest = {bend, i - 1};
            }
        }
    }
    return largest;
}

struct Switch {
    const char* name;
    int host;
    double speed;
    std::function<std::shared_future<Result>(ArvennDriver&, EmulatedRobot&)> give;
};

void PrintTo(const Switch& c, std::ostream* out) { *out << c.name; }

class ArvennHandOverSwitch : public ::testing::TestWithParam<Switch> {};

// A fresh driver reserves its first planned hand-over 50 ms ahead: 12.5 periods, so the switch
// falls half a period past the reservation. The cycles around it step as the motions themselves
// do: none is shorter, so the set-points bend no more than the motions' own samples.
TEST_P(ArvennHandOverSwitch, StepsAroundTheSwitchAreTheMotionsOwn) {
    const Switch& c = GetParam();
    EmulatedRobot emulated(loopback(120, c.host));
    auto driver = emulated.enabled_driver();
    driver->set_speed(c.speed);
    const auto [first, motion, cycles] = cruise(*driver, emulated, c.speed);

    std::atomic<int> plans {0};
    HandoverProbe::on_planned(*driver, [&](int) { ++plans; });
    const std::size_t commanded = emulated.controller.count(servo_code);
    const auto next = c.give(*driver, emulated);
    ASSERT_TRUE(completes_within(motion, 5000ms));
    ASSERT_TRUE(completes_within(next, 20000ms));
    ASSERT_EQ(next.get().code, Result::Success.code);

    const auto& second = driver->trajectory;
    const double own_bend = c.speed * std::max(largest_sample_bend(first.positions), largest_sample_bend(second.positions));
    const double own_step = c.speed * std::max(largest_sample_step(first.positions), largest_sample_step(second.positions));
    const auto setpoints = emulated.controller.packets(servo_code);
    // From the command until well after the switch, whatever the plan took.
    const auto [bend, bent_at] = largest_setpoint_bend(setpoints, commanded, commanded + 250);
    const auto [step, stepped_at] = largest_setpoint_step(setpoints, positions_at);
    RecordProperty("attempts", std::to_string(plans.load()));
    RecordProperty("largest_position_bend_deg", std::to_string(bend));
    RecordProperty("own_position_bend_deg", std::to_string(own_bend));
    RecordProperty("largest_position_step_deg", std::to_string(step));
    RecordProperty("own_position_step_deg", std::to_string(own_step));
    EXPECT_LE(bend, own_bend * 1.5 + 0.002) << "at set-point " << bent_at << ", the command came at " << commanded
                                            << " after " << plans.load() << " plan(s)";
    EXPECT_LE(step, own_step * 1.02 + 0.005) << "at set-point " << stepped_at;
    // The motion went at speed when the command came: a short step would have shown.
    EXPECT_GT(own_step, 0.3 * c.speed);
}

std::shared_future<Result> move_to(ArvennDriver& driver, EmulatedRobot&) {
    return driver.move_to_async(other_goal, false);
}

std::shared_future<Result> blend_into(ArvennDriver& driver, EmulatedRobot& emulated) {
    return driver.blend_into_async(plan(*emulated.planner, far_goal, other_goal), 0.3);
}

std::shared_future<Result> planned_stop(ArvennDriver& driver, EmulatedRobot&) { return driver.stop_async(false); }

INSTANTIATE_TEST_SUITE_P(Commands, ArvennHandOverSwitch,
                         ::testing::Values(Switch {"MoveTo", 1, 1.0, move_to}, Switch {"MoveToAtHalfSpeed", 2, 0.5, move_to},
                                           Switch {"BlendInto", 3, 1.0, blend_into},
                                           Switch {"PlannedStop", 4, 1.0, planned_stop}),
                         [](const ::testing::TestParamInfo<Switch>& info) { return std::string(info.param.name); });

struct Ending {
    const char* name;
    int host;
    bool pause;  // paused to rest rather than played to its end
};

void PrintTo(const Ending& c, std::ostream* out) { *out << c.name; }

class ArvennHandOverAfterTheEnd : public ::testing::TestWithParam<Ending> {};

// The played motion ends while the command's first plan is made, so that the plan never takes
// over and the next is made from the arm at rest: the new motion starts where the arm stopped, not
// where it passed at speed before the first plan, and no set-point steps further than the
// motions' own do.
TEST_P(ArvennHandOverAfterTheEnd, NextPlanStartsWhereTheArmStopped) {
    const Ending& c = GetParam();
    EmulatedRobot emulated(loopback(121, c.host));
    auto driver = emulated.enabled_driver();
    driver->pausing_duration = 0.5;
    const auto [first, motion, cycles] = cruise(*driver, emulated, 1.0);

    std::shared_future<bool> paused;
    bool ended = false;
    arvenn::emulator::Joints stopped {};
    const auto until_the_end = std::chrono::milliseconds(static_cast<long long>(first.duration * 1000)) + 5000ms;
    HandoverProbe::on_planned(*driver, [&](int attempt) {
        if (attempt == 0) {
            if (c.pause) {
                paused = driver->pause_async();
            }
            ended = completes_within(motion, until_the_end);
            stopped = emulated.controller.robot().position;
        }
    });
    const auto moved = driver->move_to_async(other_goal, false);
    ASSERT_TRUE(ended);
    EXPECT_EQ(motion.get().code, Result::Success.code);
    ASSERT_TRUE(completes_within(moved, 20000ms));
    EXPECT_EQ(moved.get().code, Result::Success.code);
    if (c.pause) {
        // The pause had ended the motion at rest.
        ASSERT_TRUE(paused.valid());
        ASSERT_EQ(paused.wait_for(0ms), std::future_status::ready);
        EXPECT_TRUE(paused.get());
    }
    for (std::size_t j = 0; j < 6; ++j) {
        EXPECT_NEAR(radians(emulated.controller.robot().position[j]), other_goal[j], 0.001) << "joint " << j;
    }

    // Where the arm is, as a monitoring record tells it: it may still creep as it settles.
    const auto& second = driver->trajectory;
    ASSERT_FALSE(second.positions.empty());
    for (std::size_t j = 0; j < 6; ++j) {
        EXPECT_NEAR(second.positions[0][j], radians(stopped[j]), 0.01) << "start of joint " << j;
        EXPECT_NEAR(second.velocities[0][j], 0.0, 0.2) << "start velocity of joint " << j;
    }
    const double own_step = std::max(largest_sample_step(first.positions), largest_sample_step(second.positions));
    const auto setpoints = emulated.controller.packets(servo_code);
    const auto [step, at] = largest_setpoint_step(setpoints, positions_at);
    RecordProperty("largest_position_step_deg", std::to_string(step));
    EXPECT_LE(step, own_step * 1.02 + 0.005) << "at set-point " << at << " of " << setpoints.size();
}

INSTANTIATE_TEST_SUITE_P(Endings, ArvennHandOverAfterTheEnd,
                         ::testing::Values(Ending {"PlayedToItsEnd", 1, false}, Ending {"PausedToRest", 2, true}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelorn_test
