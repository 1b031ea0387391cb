#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_robot.hpp"
#include "handover_support.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

// Addresses loopback(180, x) belong to this file.

struct Command {
    const char* name;
    int host;
    double speed;
    // Gives the command while the first motion plays.
    std::function<std::shared_future<Result>(ArvennDriver&, EmulatedRobot&)> give;
    // The first plan takes longer than playback needs to reach its hand-over.
    bool slow_first_plan = false;
};

// Names the case in test output rather than dumping its bytes.
void PrintTo(const Command& c, std::ostream* out) { *out << c.name; }

class ArvennHandOver : public ::testing::TestWithParam<Command> {};

// A command that the driver plans, given while a motion plays at speed: the set-points go on
// from the played trajectory without a step larger than those of the motions themselves, in
// position and in velocity.
TEST_P(ArvennHandOver, SetPointsStayContinuous) {
    const Command& c = GetParam();
    EmulatedRobot emulated(pelorn_test::loopback(180, c.host));
    auto driver = emulated.enabled_driver();
    driver->set_speed(c.speed);
    const auto [first, motion, cycles] = cruise(*driver, emulated, c.speed);

    std::atomic<int> plans {0};
    HandoverProbe::on_planned(*driver, [&](int attempt) {
        ++plans;
        if (c.slow_first_plan && attempt == 0) {
            std::this_thread::sleep_for(300ms);
        }
    });
    const auto next = c.give(*driver, emulated);
    if (c.slow_first_plan) {
        // Playback passed the first reservation: that plan never took over.
        EXPECT_GE(plans.load(), 2);
    }
    ASSERT_TRUE(completes_within(motion, 5000ms));
    ASSERT_TRUE(completes_within(next, 20000ms));
    ASSERT_EQ(next.get().code, Result::Success.code);

    // What was played: the first motion, then the trajectory that took over.
    const auto& second = driver->trajectory;
    const double own_step = c.speed * std::max(largest_sample_step(first.positions), largest_sample_step(second.positions));
    const double own_change =
        c.speed * std::max(largest_sample_step(first.velocities), largest_sample_step(second.velocities));
    const auto setpoints = emulated.controller.packets(6701);
    ASSERT_GT(setpoints.size(), cycles + 10);
    const auto [step, at] = largest_setpoint_step(setpoints, 0);
    const auto [change, changed_at] = largest_setpoint_step(setpoints, 24);
    RecordProperty("largest_position_step_deg", std::to_string(step));
    RecordProperty("own_position_step_deg", std::to_string(own_step));
    RecordProperty("largest_velocity_step_deg_per_s", std::to_string(change));
    RecordProperty("own_velocity_step_deg_per_s", std::to_string(own_change));
    EXPECT_LE(step, own_step * 1.02 + 0.005) << "position step at set-point " << at << " of " << setpoints.size()
                                             << ", the command came after about " << cycles;
    EXPECT_LE(change, own_change * 1.02 + 0.05) << "velocity step at set-point " << changed_at << " of "
                                                << setpoints.size();
    // The motion went at speed when the command came: the test covers a real hand-over.
    EXPECT_GT(own_step, 0.3 * c.speed);
}

std::shared_future<Result> move_to(ArvennDriver& driver, EmulatedRobot&) {
    return driver.move_to_async(other_goal, false);
}

std::shared_future<Result> move_along(ArvennDriver& driver, EmulatedRobot& emulated) {
    emulated.planner->add_motion(ostrel::Motion("to-other", nullptr, std::nullopt, TargetPoint {other_goal}));
    return driver.move_along_async("to-other", std::nullopt, false);
}

std::shared_future<Result> blend_into(ArvennDriver& driver, EmulatedRobot& emulated) {
    return driver.blend_into_async(plan(*emulated.planner, far_goal, other_goal), 0.3);
}

std::shared_future<Result> planned_stop(ArvennDriver& driver, EmulatedRobot&) { return driver.stop_async(false); }

// The stop comes while the goal's trajectory may still wait for its hand-over.
std::shared_future<Result> move_to_then_stop(ArvennDriver& driver, EmulatedRobot& emulated) {
    move_to(driver, emulated);
    return driver.stop_async(false);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ArvennHandOver,
    ::testing::Values(Command {"MoveTo", 1, 1.0, move_to}, Command {"MoveAlong", 2, 1.0, move_along},
                      Command {"BlendInto", 3, 1.0, blend_into}, Command {"PlannedStop", 4, 1.0, planned_stop},
                      Command {"MoveToAtHalfSpeed", 5, 0.5, move_to}, Command {"BlendIntoAtHalfSpeed", 6, 0.5, blend_into},
                      Command {"PlannedStopAtHalfSpeed", 7, 0.5, planned_stop},
                      Command {"MoveToThenPlannedStop", 8, 1.0, move_to_then_stop},
                      Command {"MoveToPlannedSlowly", 9, 1.0, move_to, true},
                      Command {"BlendIntoPlannedSlowly", 10, 0.5, blend_into, true},
                      Command {"PlannedStopPlannedSlowly", 11, 1.0, planned_stop, true}),
    [](const ::testing::TestParamInfo<Command>& info) { return std::string(info.param.name); });

// A pause that holds playback before the hand-over ends the motion, which the new command then
// owns; resume plays on to the hand-over and the new trajectory takes over there.
TEST(ArvennHandOverAndPause, ResumeReachesTheHandOverOfAPausedMotion) {
    EmulatedRobot emulated(pelorn_test::loopback(180, 21));
    auto driver = emulated.enabled_driver();
    const auto [first, motion, cycles] = cruise(*driver, emulated, 1.0);

    driver->pausing_duration = 0.0;
    std::shared_future<bool> paused;
    HandoverProbe::on_planned(*driver, [&](int attempt) {
        if (attempt == 0) {
            paused = driver->pause_async();
        }
    });
    const auto moved = driver->move_to_async(other_goal, false);
    ASSERT_TRUE(completes_within(motion, 0ms));
    EXPECT_EQ(motion.get().code, Result::Success.code);
    ASSERT_TRUE(paused.valid());
    ASSERT_EQ(paused.wait_for(2000ms), std::future_status::ready);
    EXPECT_TRUE(paused.get());
    ASSERT_TRUE(completes_within(moved, 3000ms));
    EXPECT_EQ(moved.get().code, Result::Success.code);

    driver->pausing_duration = 0.2;
    const auto resumed = driver->resume_async();
    ASSERT_TRUE(completes_within(resumed, 10000ms));
    EXPECT_EQ(resumed.get().code, Result::Success.code);
    for (std::size_t j = 0; j < 6; ++j) {
        EXPECT_NEAR(radians(emulated.controller.robot().position[j]), other_goal[j], 0.001) << "joint " << j;
    }
    const double own = std::max(largest_sample_step(first.positions), largest_sample_step(driver->trajectory.positions));
    const auto [step, at] = largest_setpoint_step(emulated.controller.packets(6701), 0);
    EXPECT_LE(step, own * 1.02 + 0.005) << "at set-point " << at;
}

// A caller's trajectory is checked against where the played one will be when it takes over, not
// against the measured position, which lags behind at speed.
TEST(ArvennHandOverOfATrajectory, StartIsCheckedAgainstTheHandOver) {
    EmulatedRobot emulated(pelorn_test::loopback(180, 20));
    auto driver = emulated.enabled_driver();
    const auto [first, motion, cycles] = cruise(*driver, emulated, 1.0);

    // 0.09 rad behind the last set-point: within the start tolerance of the measured position,
    // which trails it, but beyond it from the desired position further on.
    std::vector<double> commanded(6);
    const auto target = emulated.controller.robot().target;
    for (std::size_t j = 0; j < 6; ++j) {
        commanded[j] = radians(target[j]);
    }
    auto behind = commanded;
    behind[0] -= 0.09;
    const auto refused = driver->run_async(smooth_move(behind, other_goal, 2.0));
    ASSERT_TRUE(completes_within(refused, 1000ms));
    EXPECT_EQ(refused.get().code, Result::ErrorTrajectoryDidNotUpdate.code);

    // The first motion plays on to its goal, without a step.
    EXPECT_TRUE(emulated.controller.wait_until(
        [&] { return std::abs(radians(emulated.controller.robot().target[0]) - far_goal[0]) < 1e-6; }, 5000ms));
    const auto [step, at] = largest_setpoint_step(emulated.controller.packets(6701), 0);
    EXPECT_LE(step, largest_sample_step(first.positions) * 1.02 + 0.005) << "at set-point " << at;
}

}  // namespace
}  // namespace pelorn_test
