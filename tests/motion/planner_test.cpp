/*
 * Plans motions for arms, a linear axis and a composite robot, then checks the sampled trajectory
 * or the error text that comes back. A PlanningResult holds either a Trajectory or a
 * PlanningError, so trajectory_of and error_of unpack it and record a test failure when the wrong
 * one is inside. Successful plans mostly go on to expect_valid, which tests limits, sample spacing
 * and smoothness, while the test itself compares end states or the path between them. Requests
 * start as a Motion, a LowLevelMotion or the name of a motion added earlier. The tests share no
 * robots or planners, so they can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <ostrel/planner.hpp>

using namespace ostrel;
using testing::HasSubstr;

namespace {

// Sample period in seconds: 250 samples per second, passed to the planners and expected again as
// the spacing of the result.
constexpr double dt = 0.004;

// Everything a planned trajectory promises, on every sample.
void expect_valid(const Trajectory& t, const Robot& robot, double delta_time, bool check_positions = true) {
    const std::size_t n = robot.get_degrees_of_freedom();
    // Start and end are separate samples even when nothing has to move, so the shortest accepted
    // trajectory has two. The size checks that follow are fatal because the loop indexes these
    // vectors directly.
    ASSERT_GE(t.size(), 2u);
    ASSERT_EQ(t.degrees_of_freedom, n);
    ASSERT_EQ(t.positions.size(), t.size());
    ASSERT_EQ(t.velocities.size(), t.size());
    ASSERT_EQ(t.accelerations.size(), t.size());
    EXPECT_EQ(t.times.front(), 0.0);
    EXPECT_DOUBLE_EQ(t.duration, t.times.back());
    for (std::size_t i = 0; i < t.size(); ++i) {
        ASSERT_EQ(t.positions[i].size(), n);
        ASSERT_EQ(t.velocities[i].size(), n);
        ASSERT_EQ(t.accelerations[i].size(), n);
        if (i > 0) {
            ASSERT_NEAR(t.times[i] - t.times[i - 1], delta_time, 1e-9) << "sample " << i;
        }
        for (std::size_t j = 0; j < n; ++j) {
            if (check_positions) {
                // Limits are compared without tolerance: a sample that passes a limit by a
                // rounding error fails. A goal exactly on a limit is still accepted.
                ASSERT_GE(t.positions[i][j], robot.min_position[j]) << "sample " << i << " joint " << j;
                ASSERT_LE(t.positions[i][j], robot.max_position[j]) << "sample " << i << " joint " << j;
            }
            ASSERT_LE(std::abs(t.velocities[i][j]), robot.max_velocity[j]) << "sample " << i << " joint " << j;
            ASSERT_LE(std::abs(t.accelerations[i][j]), robot.max_acceleration[j]) << "sample " << i << " joint " << j;
            if (i > 0) {
                // Smooth: velocity is the slope of position, acceleration the slope of velocity.
                const double h = t.times[i] - t.times[i - 1];
                // Averaging both ends is the trapezoid rule, whose error in the slope is about
                // h^2/12 times the jerk. With h = 0.004 that is 1.3e-6 per unit of jerk, so the
                // tolerance of 1e-2 catches a jump in position but not ordinary curvature.
                const double mean_v = (t.velocities[i][j] + t.velocities[i - 1][j]) / 2;
                ASSERT_NEAR((t.positions[i][j] - t.positions[i - 1][j]) / h, mean_v, 1e-2) << "sample " << i;
                const double mean_a = (t.accelerations[i][j] + t.accelerations[i - 1][j]) / 2;
                ASSERT_NEAR((t.velocities[i][j] - t.velocities[i - 1][j]) / h, mean_a, 0.2) << "sample " << i;
                // Jerk is not stored in a trajectory, so it is estimated from neighbouring
                // accelerations. The extra 1 percent covers the error of that estimate.
                ASSERT_LE(std::abs(t.accelerations[i][j] - t.accelerations[i - 1][j]) / h, 1.01 * robot.max_jerk[j])
                    << "sample " << i << " joint " << j;
            }
        }
    }
}

// Returns a reference into r, or to a shared empty trajectory after recording a failure. Callers
// pass a temporary result, which dies at the end of the statement, so they must copy the
// trajectory into a value; a reference kept from this call would dangle.
const Trajectory& trajectory_of(const PlanningResult& r) {
    if (const auto* e = std::get_if<PlanningError>(&r)) ADD_FAILURE() << "planning failed: " << e->message;
    static const Trajectory none;
    const auto* t = std::get_if<Trajectory>(&r);
    return t ? *t : none;
}

// Returns a copy, so the message outlives a temporary result. An unexpected success is recorded
// here as a failure and gives an empty message.
std::string error_of(const PlanningResult& r) {
    const auto* e = std::get_if<PlanningError>(&r);
    if (!e) ADD_FAILURE() << "planning succeeded where it should fail";
    return e ? e->message : "";
}

}  // namespace

TEST(Planner, JointGoalsAreMetExactlyWithinLimitsInShortTime) {
    auto arm = RobotArm::generic_six_axis("arm");
    auto planner = std::make_shared<Planner>(arm, dt);
    struct Case {
        std::vector<double> start, goal;
    };
    // The goals cover an ordinary move, a step of 0.0001 in one joint, near full range, no
    // movement at all, and a target where the position check has no room left.
    const std::vector<Case> cases {
        {{0, 0, 0, 0, 0, 0}, {1, -0.5, 0.7, 2, -1, 3}},
        {{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6001}},  // tiny
        {{-2.9, -1.7, -2.2, -3.3, -2.0, -6.0}, {2.9, 2.3, 2.6, 3.3, 2.0, 6.0}},  // across the whole range
        {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},                              // already there
        {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 2.967}},                          // goal on a limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.goal));
        Motion motion("m", arm, c.start, c.goal);
        const Trajectory t = trajectory_of(planner->plan(motion));
        expect_valid(t, *arm, dt);
        // Exact comparison is intended: the end samples must carry the requested values
        // themselves, not values that picked up rounding on the way through the polynomial.
        EXPECT_EQ(t.front().position, c.start);
        EXPECT_EQ(t.back().position, c.goal);
        EXPECT_EQ(t.back().velocity, std::vector<double>(6, 0.0));
        EXPECT_EQ(t.back().acceleration, std::vector<double>(6, 0.0));
        // Rest to rest, a quintic peaks at 1.875 d/T in velocity, 5.774 d/T^2 in acceleration and
        // 60 d/T^3 in jerk: the shortest such duration, within a period.
        double bound = 0;
        // Joints finish together, so the slowest joint and its tightest limit set the duration.
        // Each term solves a peak formula for T: acceleration 5.7735 d/T^2 at its limit gives T =
        // sqrt(5.7735 d/limit). In the full-range case joint 5 travels d = 12, so its velocity
        // term is 22.5 divided by the velocity limit.
        for (std::size_t j = 0; j < 6; ++j) {
            const double d = std::abs(c.goal[j] - c.start[j]);
            bound = std::max({bound, 1.875 * d / arm->max_velocity[j], std::sqrt(5.7735 * d / arm->max_acceleration[j]),
                              std::cbrt(60 * d / arm->max_jerk[j])});
        }
        // The slack of two periods is 0.008 s. It leaves room for rounding up to a whole sample,
        // and for the case without movement, where bound is 0 but two samples already last 0.004
        // s.
        EXPECT_LE(t.duration, bound + 2 * dt);
    }
}

TEST(Planner, MovingStartAndGoalStatesAreMetExactly) {
    auto arm = RobotArm::generic_six_axis("arm");
    Planner planner(arm, dt);
    LowLevelMotion motion(arm);
    // Joint 5 begins and ends at 0.6 but starts with velocity -0.4, so it must leave its position
    // and return. A planner that looked at the distance alone would treat it as standing still.
    motion.start = Waypoint({0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, {0.5, -0.3, 0.2, 1.0, 0, -0.4}, {1, 0, -2, 3, 0, 1});
    motion.goal = Waypoint({1.0, 0.0, 0.5, -0.2, 0.9, 0.6}, {0.2, 0.1, 0, -0.5, 0.3, 0}, {0, 0.5, 0, 0, -1, 0});
    const Trajectory t = trajectory_of(planner.plan(motion));
    expect_valid(t, *arm, dt);
    EXPECT_EQ(t.front().position, motion.start.position);
    EXPECT_EQ(t.front().velocity, motion.start.velocity);
    EXPECT_EQ(t.front().acceleration, motion.start.acceleration);
    EXPECT_EQ(t.back().position, motion.goal.position);
    EXPECT_EQ(t.back().velocity, motion.goal.velocity);
    EXPECT_EQ(t.back().acceleration, motion.goal.acceleration);

    // The same motion is stretched to at least 3 s, which is 750 periods of 0.004 s. The upper
    // check allows one more period and shows that the requested minimum, not a joint limit,
    // decides the duration. The end states are not compared again.
    motion.minimum_duration = 3.0;
    const Trajectory slow = trajectory_of(planner.plan(motion));
    expect_valid(slow, *arm, dt);
    EXPECT_GE(slow.duration, 3.0 - 1e-9);
    EXPECT_LE(slow.duration, 3.0 + dt);
}

TEST(Planner, VelocityInterfaceBringsAMovingRobotToRest) {
    auto arm = RobotArm::generic_six_axis("arm");
    Planner planner(arm, dt);
    // A fixed seed repeats the same ten states on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(3);
    for (int k = 0; k < 10; ++k) {
        LowLevelMotion motion(arm);
        std::vector<double> p(6), v(6), a(6);
        for (std::size_t j = 0; j < 6; ++j) {
            // Starting near the middle leaves room for the braking distance, since expect_valid
            // also checks the positions passed while stopping.
            p[j] = std::uniform_real_distribution<double>(-0.5, 0.5)(rng);
            // Up to 80 percent of the limits leaves a margin to work in. When velocity and
            // acceleration have the same sign, the speed still rises while the acceleration is
            // being brought down at limited jerk, so the peak comes after the start.
            v[j] = std::uniform_real_distribution<double>(-0.8, 0.8)(rng) * arm->max_velocity[j];
            a[j] = std::uniform_real_distribution<double>(-0.8, 0.8)(rng) * arm->max_acceleration[j];
        }
        motion.start = Waypoint(p, v, a);
        // With the velocity interface the test asks only for zero final velocity and acceleration.
        // Where the robot stops is left to the planner and is not compared with this goal.
        motion.goal = Waypoint(6);
        motion.control_interface = LowLevelMotion::Velocity;
        const Trajectory t = trajectory_of(planner.plan(motion));
        expect_valid(t, *arm, dt);
        EXPECT_EQ(t.front().position, p);
        EXPECT_EQ(t.front().velocity, v);
        EXPECT_EQ(t.front().acceleration, a);
        EXPECT_EQ(t.back().velocity, std::vector<double>(6, 0.0));
        EXPECT_EQ(t.back().acceleration, std::vector<double>(6, 0.0));
        EXPECT_LT(t.duration, 2.0);
    }
}

TEST(Planner, StartBeyondTheLimitsStillComesToRest) {
    // A driver that rescales a measured state by a low user speed can hand over more than the
    // limits; a stop must still be planned.
    auto arm = RobotArm::generic_six_axis("arm");
    Planner planner(arm, dt);
    LowLevelMotion motion(arm);
    motion.start = Waypoint(std::vector<double>(6, 0.0), {4.0, 0, 0, 0, 0, 0}, {12.0, 0, 0, 0, 0, 0});
    motion.goal = Waypoint(6);
    motion.control_interface = LowLevelMotion::Velocity;
    // expect_valid is not used here, because the first samples break the limits by design and
    // would be rejected.
    const Trajectory t = trajectory_of(planner.plan(motion));
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back().velocity, std::vector<double>(6, 0.0));
    // The positive starting acceleration of 12 pushes joint 0 above its initial velocity of 4
    // before it can slow down. The bound accepts a rise to 6 and no more. Sample 0 is the given
    // start and is skipped.
    for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LE(std::abs(t.velocities[i][0]), 1.5 * 4.0 + 1e-9);
}

TEST(Planner, CartesianGoalReachesTheRequestedTcp) {
    auto arm = RobotArm::generic_six_axis("arm");
    Planner planner(arm, dt);
    const std::vector<double> start {0, 0.2, 0.3, 0, 0.8, 0};
    // Taking the target from a joint configuration guarantees that at least one solution exists.
    const Frame target = arm->calculate_tcp({0.6, -0.1, 0.5, 0.4, 1.0, -0.3});
    const Trajectory t = trajectory_of(planner.plan(Motion("m", arm, start, CartesianWaypoint(target))));
    expect_valid(t, *arm, dt);
    // The result is compared as a pose, not joint by joint, because an arm can reach one pose with
    // different configurations.
    EXPECT_LT(arm->calculate_tcp(t.back().position).translational_distance(target), 1e-6);
    EXPECT_LT(arm->calculate_tcp(t.back().position).angular_distance(target), 1e-6);

    // Seeded by the reference configuration, with the pose given in an element's origin.
    CartesianWaypoint goal(Frame::from_translation(0, 0, 0.1).inverse() * target, std::vector<double> {0.5, 0, 0.5, 0.5, 1, 0});
    goal.origin = Frame::from_translation(0, 0, 0.1);
    const Trajectory u = trajectory_of(planner.plan(Motion("m", arm, start, goal)));
    EXPECT_LT(arm->calculate_tcp(u.back().position).translational_distance(target), 1e-6);
}

TEST(Planner, WaypointsArePassedAtRest) {
    auto arm = RobotArm::generic_six_axis("arm");
    Planner planner(arm, dt);
    Motion motion("m", arm, std::vector<double>(6, 0.0), std::vector<double> {1, 0, 0, 0, 0, 0});
    const std::vector<double> w1 {0.5, 0.5, 0, 0, 0, 0};
    const Frame w2_tcp = arm->calculate_tcp({0.8, 0.3, 0.2, 0.1, 0.7, 0});
    // One list may mix joint waypoints and Cartesian ones.
    motion.waypoints = {w1, CartesianWaypoint(w2_tcp)};
    const Trajectory t = trajectory_of(planner.plan(motion));
    expect_valid(t, *arm, dt);
    bool met_w1 = false, met_w2 = false;
    // The first and last samples are left out because the robot stands still there anyway.
    for (std::size_t i = 1; i + 1 < t.size(); ++i) {
        const bool rest = t.velocities[i] == std::vector<double>(6, 0.0);
        met_w1 = met_w1 || (rest && t.positions[i] == w1);
        // The second waypoint counts only once the first has been met, which also proves the
        // order. It is compared by tool pose, since inverse kinematics chooses the joints, while
        // w1 must match exactly.
        met_w2 = met_w2 || (rest && met_w1 && arm->calculate_tcp(t.positions[i]).translational_distance(w2_tcp) < 1e-6);
    }
    EXPECT_TRUE(met_w1);
    EXPECT_TRUE(met_w2);
    EXPECT_EQ(t.back().position, (std::vector<double> {1, 0, 0, 0, 0, 0}));
}

TEST(Planner, CompositeRobotTakesPointsPerMember) {
    auto axis = std::make_shared<LinearAxis>("axis", 2.0);
    auto arm = RobotArm::generic_six_axis("arm");
    // Member order fixes the layout of the joint vector: index 0 is the axis and indices 1 to 6
    // are the arm.
    auto cell = std::make_shared<CompositeRobot>("cell", std::vector<std::shared_ptr<Robot>> {axis, arm});
    auto env = std::make_shared<Environment>();
    env->add_robot(cell);
    Planner planner(env, dt);
    const std::vector<double> start {0.5, 0, 0, 0, 0, 0.5, 0};
    const Frame tcp = arm->calculate_tcp({0.3, 0.1, 0.2, 0.1, 0.6, 0.2});
    points::RobotMap<std::vector<double>, Waypoint, CartesianWaypoint> goal {{"arm", CartesianWaypoint(tcp)}};
    // Without a robot in the motion, the planner takes the one in its environment, which works
    // because the cell is the only robot added. With two robots the same request is refused, as
    // BadRequestsSayWhatIsWrong checks.
    const Trajectory t = trajectory_of(planner.plan(Motion("m", nullptr, start, goal)));
    expect_valid(t, *cell, dt);
    EXPECT_EQ(t.back().position[0], 0.5);  // the axis, left out of the map, stays
    const std::vector<double> end = t.back().position;
    const std::vector<double> arm_end(end.begin() + 1, end.end());
    EXPECT_LT(arm->calculate_tcp(arm_end).translational_distance(tcp), 1e-6);

    // Both members are given now, one as plain joint values and one as a Waypoint. The expected
    // end joins them in member order, 1.5 first and then six times 0.2.
    goal = {{"axis", std::vector<double> {1.5}}, {"arm", Waypoint(std::vector<double>(6, 0.2))}};
    const Trajectory u = trajectory_of(planner.plan(Motion("m", nullptr, start, goal)));
    EXPECT_EQ(u.back().position, (std::vector<double> {1.5, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2}));
}

TEST(Planner, NamedMotionsTakeOverrides) {
    auto arm = RobotArm::generic_six_axis("arm");
    Planner planner(arm, dt);
    planner.add_motion(Motion("home", arm, std::vector<double>(6, 0.0), std::vector<double>(6, 0.3)));
    const Trajectory own = trajectory_of(planner.plan("home"));
    EXPECT_EQ(own.motion, "home");
    EXPECT_EQ(own.back().position, std::vector<double>(6, 0.3));
    // std::nullopt keeps the stored start or goal, so the two calls with overrides each replace
    // one end only.
    const Trajectory moved = trajectory_of(planner.plan("home", Waypoint(std::vector<double>(6, 0.1)), std::nullopt));
    EXPECT_EQ(moved.front().position, std::vector<double>(6, 0.1));
    EXPECT_EQ(moved.back().position, std::vector<double>(6, 0.3));
    const Trajectory other = trajectory_of(planner.plan("home", std::nullopt, std::vector<double>(6, -0.3)));
    EXPECT_EQ(other.back().position, std::vector<double>(6, -0.3));
    EXPECT_THAT(error_of(planner.plan("away")), HasSubstr("No motion named 'away'"));
}

TEST(Planner, BadRequestsSayWhatIsWrong) {
    auto arm = RobotArm::generic_six_axis("arm");
    auto axis = std::make_shared<LinearAxis>("axis", 1.0);
    auto env = std::make_shared<Environment>();
    env->add_robot(arm);
    env->add_robot(axis);
    // Two robots in the environment make a motion without a robot ambiguous, which one of the
    // cases relies on.
    Planner planner(env, dt);
    const std::vector<double> zero(6, 0.0);
    struct Case {
        Motion motion;
        std::string expected;
    };
    // Joints are counted from zero in the messages, so the fourth value, 4.0, is reported as joint
    // 3. NAN needs its own test in the planner because comparisons with it are false, and a plain
    // range check would let it through.
    const std::vector<Case> cases {
        {Motion("m", arm, std::vector<double> {0, 0, 0}, zero), "start position has 3 joint values, but the robot has 6"},
        {Motion("m", arm, zero, std::vector<double>(7, 0.0)), "goal position has 7 joint values"},
        {Motion("m", arm, zero, std::vector<double> {0, 0, 0, 4.0, 0, 0}), "goal position of joint 3 (4) is outside its limits"},
        {Motion("m", arm, std::vector<double> {3.5, 0, 0, 0, 0, 0}, zero), "start position of joint 0 (3.5) is outside"},
        {Motion("m", arm, zero, std::vector<double> {0, NAN, 0, 0, 0, 0}), "goal position of joint 1 is not a finite number"},
        {Motion("m", arm, zero, CartesianWaypoint(Frame::from_translation(3, 0, 0))), "Inverse kinematics failed for the goal"},
        {Motion("m", axis, std::vector<double> {0.0}, CartesianWaypoint(Frame::Identity())), "is not a robot arm"},
        {Motion("m", arm, std::nullopt, zero), "has no start"},
        {Motion("m", arm, zero, std::nullopt), "has no goal"},
        {Motion("m", nullptr, zero, zero), "the environment holds 2 robots"},
        {Motion("m", arm, zero, points::RobotMap<std::vector<double>, Waypoint, CartesianWaypoint> {{"other", zero}}),
         "names robot 'other', which is not a member"},
        {Motion("m", arm, zero, CartesianWaypoint(Frame::Identity(), std::vector<double> {0})),
         "reference configuration of the goal has 1 joint values"},
    };
    for (const auto& c : cases) EXPECT_THAT(error_of(planner.plan(c.motion)), HasSubstr(c.expected));

    // Low-level motions are checked in steps. Each step repairs the previous mistake before making
    // the next, so the message can only be about the new one.
    LowLevelMotion low(arm);
    low.start = Waypoint(zero, {0, 0}, zero);
    EXPECT_THAT(error_of(planner.plan(low)), HasSubstr("start velocity has 2 joint values"));
    low.start = Waypoint(zero);
    low.goal = Waypoint(zero);
    low.minimum_duration = -1;
    EXPECT_THAT(error_of(planner.plan(low)), HasSubstr("minimum duration"));
    low.minimum_duration.reset();
    // The value 7 matches no enumerator and must be reported, not treated as a default.
    low.control_interface = static_cast<LowLevelMotion::ControlInterface>(7);
    EXPECT_THAT(error_of(planner.plan(low)), HasSubstr("Unknown control interface 7"));

    // A velocity limit of zero allows no movement, and the duration formula would divide by it.
    auto slow = std::make_shared<Robot>("slow", 1);
    slow->max_velocity = {0.0};
    EXPECT_THAT(error_of(Planner(slow, dt).plan(Motion("m", slow, std::vector<double> {0}, std::vector<double> {1}))),
                HasSubstr("no usable limits for joint 0"));
    // The goal of 1e9 passes the position check of a plain Robot, so this refusal comes from the
    // search for a trajectory.
    auto far = std::make_shared<Robot>("far", 1);
    EXPECT_THAT(error_of(Planner(far, dt).plan(Motion("m", far, std::vector<double> {0}, std::vector<double> {1e9}))),
                HasSubstr("No trajectory within the joint limits"));

    // A bad period or missing robot throws from the constructor, whereas a bad request comes back
    // from plan as a PlanningError.
    EXPECT_THROW(Planner(arm, 0.0), std::invalid_argument);
    EXPECT_THROW(Planner(arm, NAN), std::invalid_argument);
    EXPECT_THROW(Planner(std::shared_ptr<Robot>(), dt), std::invalid_argument);
}
