/*
 * Checks how a driver turns a command into a trajectory, without playing anything: no streaming
 * thread is started and no control cycle runs. The tests build a RobotState by hand, pass it with
 * one command to calculate_trajectory, and compare the first and last samples of the output with
 * the expected positions. Commands that cannot be planned must return false, and where the output
 * already held a trajectory, its times must stay as they were. Positions are compared joint by
 * joint through expect_near, since planned values carry rounding errors.
 */
#include <gtest/gtest.h>
#include <ostrel/motion.hpp>

#include "test_driver.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::drivers;
using namespace pelorn_test;

// An empty velocity or acceleration becomes zeros, one for each joint of the position, so that
// state_of(home) is a robot at rest with three vectors of equal length.
RobotState state_of(const std::vector<double>& position, const std::vector<double>& velocity = {},
                    const std::vector<double>& acceleration = {}) {
    RobotState state;
    state.position = position;
    state.velocity = velocity.empty() ? std::vector<double>(position.size(), 0.0) : velocity;
    state.acceleration = acceleration.empty() ? std::vector<double>(position.size(), 0.0) : acceleration;
    return state;
}

// The size assertion guards the indexing below. Being fatal, it leaves this helper but not the
// calling test, which goes on with its next statement.
void expect_near(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance = 1e-9) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t j = 0; j < actual.size(); ++j) {
        EXPECT_NEAR(actual[j], expected[j], tolerance) << "joint " << j;
    }
}

// With a scale of 0.5 the velocity -1.0 becomes -1.0 / 0.5 = -2.0 and the acceleration 1.0 becomes
// 1.0 / 0.25 = 4.0. Exact comparison works because dividing by a power of two does not round these
// values.
TEST(Unscale, DividesVelocityByTheScaleAndAccelerationByItsSquare) {
    Waypoint waypoint {{1.0, 2.0}, {0.5, -1.0}, {0.25, 1.0}};
    unscale(waypoint, 0.5);
    EXPECT_EQ(waypoint.position, (std::vector<double> {1.0, 2.0}));
    EXPECT_EQ(waypoint.velocity, (std::vector<double> {1.0, -2.0}));
    EXPECT_EQ(waypoint.acceleration, (std::vector<double> {1.0, 4.0}));
}

TEST(CalculateTrajectory, AStopPlansFromTheUnscaledStateToRest) {
    TestDriver driver {six_axis_planner()};
    const std::vector<double> velocity {0.1, 0.0, -0.1, 0.05, 0.0, 0.0};
    const std::vector<double> acceleration {0.2, 0.0, 0.0, 0.0, -0.1, 0.0};
    const auto current = state_of(home, velocity, acceleration);

    struct Case {
        double speed;
        double velocity_factor;
        double acceleration_factor;
    };
    // At speed 0.5 a measured velocity of 0.1 must start the plan at 0.2, and an acceleration of
    // 0.2 at 0.8, because playback at half speed scales them back down. Speed 0 cannot be divided
    // by, so the measured state is expected unchanged.
    for (const auto& c : {Case {1.0, 1.0, 1.0}, Case {0.5, 2.0, 4.0}, Case {0.0, 1.0, 1.0}}) {
        driver.set_speed(c.speed);
        Trajectory trajectory;
        ASSERT_TRUE(driver.calculate_trajectory(StopCommand {false}, trajectory, current)) << c.speed;
        const auto first = trajectory.front();
        expect_near(first.position, home);
        for (std::size_t j = 0; j < 6; ++j) {
            EXPECT_NEAR(first.velocity[j], velocity[j] * c.velocity_factor, 1e-9) << c.speed;
            EXPECT_NEAR(first.acceleration[j], acceleration[j] * c.acceleration_factor, 1e-9) << c.speed;
        }
        expect_near(trajectory.back().velocity, std::vector<double>(6, 0.0));
    }
}

TEST(CalculateTrajectory, AGoalAndANamedMotionArePlannedFromTheCurrentPosition) {
    auto planner = six_axis_planner();
    Motion named;
    named.name = "to-away";
    // The motion is tied to the planner's own robot object, and is added before the driver is
    // built from that planner; the command below refers to it by name alone.
    named.robot = planner->environment->get_robots().front();
    named.goal = TargetPoint {away};
    planner->add_motion(named);
    TestDriver driver {planner};

    Trajectory to_goal;
    ASSERT_TRUE(driver.calculate_trajectory(PointCommand {away, false}, to_goal, state_of(home)));
    expect_near(to_goal.front().position, home);
    expect_near(to_goal.back().position, away);

    Trajectory along;
    ASSERT_TRUE(driver.calculate_trajectory(MotionCommand {"to-away", std::nullopt, false}, along, state_of(home)));
    expect_near(along.front().position, home);
    expect_near(along.back().position, away);

    // A goal inside the command takes precedence over the motion's own: the named motion ends at
    // away, yet this one starts there and must end at home.
    Trajectory along_elsewhere;
    ASSERT_TRUE(
        driver.calculate_trajectory(MotionCommand {"to-away", TargetPoint {home}, false}, along_elsewhere,
                                    state_of(away)));
    expect_near(along_elsewhere.back().position, home);

    // Failures leave the output alone.
    const auto before = along.times;
    // The output passed in still holds the motion planned above, so an unchanged list of times
    // shows that neither the unknown name nor the unreachable goal wrote to it.
    EXPECT_FALSE(driver.calculate_trajectory(MotionCommand {"unknown", std::nullopt, false}, along, state_of(home)));
    std::vector<double> outside(6, 100.0);
    EXPECT_FALSE(driver.calculate_trajectory(PointCommand {outside, false}, along, state_of(home)));
    EXPECT_EQ(along.times, before);
}

TEST(CalculateTrajectory, AGivenTrajectoryMustStartAtTheRobot) {
    TestDriver driver {six_axis_planner()};
    const auto line = straight_line(home, away, 0.2);

    struct Case {
        std::vector<double> robot_at;
        bool accepted;
    };
    // Moves one joint and leaves the other five at home, so a single deviating joint is enough to
    // decide the outcome.
    auto shifted = [](double by) {
        auto position = home;
        position[2] += by;
        return position;
    };
    const std::vector<Case> cases {
        {home, true},
        {shifted(0.1), true},  // the tolerance itself passes
        {shifted(-0.0999), true},
        {shifted(0.1001), false},
        {std::vector<double>(home.begin(), home.end() - 1), false},  // another joint count
    };
    for (const auto& c : cases) {
        Trajectory output;
        EXPECT_EQ(driver.calculate_trajectory(TrajectoryCommand {line}, output, state_of(c.robot_at)), c.accepted);
        // A refused trajectory must leave the fresh output empty, while an accepted one keeps its
        // number of samples.
        EXPECT_EQ(output.times.size(), c.accepted ? line.times.size() : 0u);
    }
    Trajectory output;
    // An empty trajectory has no first sample to compare with the robot, and is refused.
    EXPECT_FALSE(driver.calculate_trajectory(TrajectoryCommand {Trajectory {}}, output, state_of(home)));
}

TEST(CalculateTrajectory, AMultiRobotTrajectoryIsComparedOnTheDriversJointsOnly) {
    auto [planner, other] = pelorn_test::two_arm_cell();
    TestDriver driver {planner, other};
    ASSERT_EQ(driver.offset, 6u);

    // The trajectory holds away for joints 0 to 5 and home for joints 6 to 11. With an offset of
    // 6, the driver must compare the robot with the second half: a robot at home is accepted, one
    // at away is refused although the first half matches it. The accepted output keeps all twelve
    // joints.
    std::vector<double> both(away);
    both.insert(both.end(), home.begin(), home.end());
    const auto line = straight_line(both, both, 0.1);
    Trajectory output;
    ASSERT_TRUE(driver.calculate_trajectory(TrajectoryCommand {line}, output, state_of(home)));
    EXPECT_EQ(output.positions.front().size(), 12u);
    EXPECT_FALSE(driver.calculate_trajectory(TrajectoryCommand {line}, output, state_of(away)));
}

TEST(CalculateTrajectory, BlendSample) {
    TestDriver driver {six_axis_planner()};
    const auto target = straight_line(away, home, 0.4, 0.1);  // samples at 0, 0.1, 0.2, 0.3, 0.4

    struct Case {
        double duration;
        std::size_t sample;
    };
    // The expected sample is the first one later than the blend duration, capped at the last. A
    // duration of 0.1 falls on sample 1 and therefore selects sample 2, as 0.15 does; 0 selects
    // sample 1, and 5.0 lies beyond the end and selects sample 4.
    for (const auto& c : {Case {0.0, 1}, Case {0.1, 2}, Case {0.15, 2}, Case {0.4, 4}, Case {5.0, 4}}) {
        Trajectory output;
        ASSERT_TRUE(driver.calculate_trajectory(BlendIntoCommand {target, c.duration}, output, state_of(home)))
            << c.duration;
        // The planned blend reaches sample k, after which the rest of the target follows unchanged.
        const std::size_t rest = target.times.size() - c.sample;
        ASSERT_GE(output.times.size(), rest);
        for (std::size_t i = 0; i < rest; ++i) {
            // The number of samples in the blend itself is up to the planner, so the remainder is
            // located from the end. For sample 2 of 5, the last three output samples are compared
            // with target samples 2, 3 and 4.
            const auto at = output.times.size() - rest + i;
            expect_near(output.positions[at], target.positions[c.sample + i]);
        }
        expect_near(output.front().position, home);
        // The time left after the joining point must match too: for sample 2 that is 0.4 - 0.2 =
        // 0.2 seconds, however long the blend took.
        EXPECT_NEAR(output.duration - output.times[output.times.size() - rest],
                    target.duration - target.times[c.sample], 1e-9);
    }
}

TEST(CalculateTrajectory, AFailedBlendLeavesTheTrajectoryAlone) {
    TestDriver driver {six_axis_planner()};
    auto played = straight_line(home, away, 0.1);
    const auto before = played.times;

    // The first blend has no sample to aim for and the second aims at a position that cannot be
    // reached; both get the played trajectory as output and must not touch its times.
    EXPECT_FALSE(driver.calculate_trajectory(BlendIntoCommand {Trajectory {}, 0.5}, played, state_of(home)));
    auto unreachable = straight_line(std::vector<double>(6, 100.0), std::vector<double>(6, 100.0), 0.1);
    EXPECT_FALSE(driver.calculate_trajectory(BlendIntoCommand {unreachable, 0.0}, played, state_of(home)));
    EXPECT_EQ(played.times, before);
}

}  // namespace
