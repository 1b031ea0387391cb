/*
 * Checks the robot models that planning builds on: limits, forward kinematics, Jacobian, inverse
 * kinematics, and how composites and environments order their robots. The kinematic tests use
 * calculate_tcp as the reference, comparing the Jacobian with its differences and feeding inverse
 * solutions back through it. Random configurations come from random_inside with fixed seeds. The
 * remaining tests walk robots through get_next_robot, where a null argument asks for the first
 * robot and a null result ends the walk.
 */
#include <gtest/gtest.h>

#include <random>

#include <ostrel/robot.hpp>

using namespace ostrel;

namespace {

// Draws one value per joint from the caller's generator, which moves on, so successive calls give
// different configurations. The margin is taken off both ends and must be no more than half of a
// joint's range, or the distribution gets reversed bounds.
std::vector<double> random_inside(const Robot& r, std::mt19937& rng, double margin) {
    std::vector<double> q(r.get_degrees_of_freedom());
    for (std::size_t i = 0; i < q.size(); ++i)
        q[i] = std::uniform_real_distribution<double>(r.min_position[i] + margin, r.max_position[i] - margin)(rng);
    return q;
}

}  // namespace

TEST(RobotArm, GenericModelsHaveConsistentLimitsAndPlausibleReach) {
    for (const auto& arm : {RobotArm::generic_six_axis("six"), RobotArm::generic_five_axis("five")}) {
        const std::size_t n = arm->get_degrees_of_freedom();
        EXPECT_EQ(arm->min_position.size(), n);
        EXPECT_EQ(arm->max_position.size(), n);
        EXPECT_EQ(arm->max_velocity.size(), n);
        EXPECT_EQ(arm->max_acceleration.size(), n);
        EXPECT_EQ(arm->max_jerk.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_LT(arm->min_position[i], arm->max_position[i]);
            EXPECT_GT(arm->max_velocity[i], 0);
            EXPECT_GT(arm->max_acceleration[i], 0);
            EXPECT_GT(arm->max_jerk[i], 0);
        }
        // No configuration puts the TCP further than about 1.3 m from the shoulder.
        std::mt19937 rng(1);
        // The largest of 2000 random distances can only approach the true reach from below. The
        // window from 1.0 to 1.4 therefore catches wrong link lengths without demanding an exact
        // figure.
        double reach = 0;
        for (int k = 0; k < 2000; ++k) {
            const Frame tcp = arm->calculate_tcp(random_inside(*arm, rng, 0));
            reach = std::max(reach, (tcp.translation() - Eigen::Vector3d(0, 0, 0.4)).norm());
        }
        EXPECT_GT(reach, 1.0) << arm->name;
        EXPECT_LT(reach, 1.4) << arm->name;
    }
    EXPECT_EQ(RobotArm::generic_six_axis("a")->get_degrees_of_freedom(), 6u);
    EXPECT_EQ(RobotArm::generic_five_axis("a")->get_degrees_of_freedom(), 5u);
}

TEST(RobotArm, ForwardKinematicsFollowsBaseAndTool) {
    auto arm = RobotArm::generic_six_axis("arm");
    const std::vector<double> q {0.1, 0.2, -0.3, 0.4, 0.5, -0.6};
    const Frame plain = arm->calculate_tcp(q);
    arm->base = Frame::from_translation(1, 0, 0);
    arm->flange_to_tcp = Frame::from_translation(0, 0, 0.2);
    const Frame moved = arm->calculate_tcp(q);
    // The base only translates, so its offset adds directly in world coordinates and the rotation
    // stays as it was. The tool offset runs along the flange's own z axis, which is the third
    // column of that rotation.
    const Eigen::Vector3d expected = plain.translation() + Eigen::Vector3d(1, 0, 0) + plain.rotation().col(2) * 0.2;
    EXPECT_NEAR((moved.translation() - expected).norm(), 0, 1e-12);
    // A wrong number of joints throws here, while inverse_kinematics answers a wrong seed size
    // with an empty result.
    EXPECT_THROW(arm->calculate_tcp({0, 0, 0}), std::invalid_argument);
}

TEST(RobotArm, JacobianMatchesFiniteDifferences) {
    auto arm = RobotArm::generic_six_axis("arm");
    const std::vector<double> q {0.3, -0.2, 0.5, 1.0, -0.7, 0.2};
    const Eigen::MatrixXd j = arm->calculate_jacobian(q);
    for (std::size_t i = 0; i < q.size(); ++i) {
        auto qp = q;
        qp[i] += 1e-7;
        // A one-sided difference with step 1e-7 has an error of roughly that size from curvature,
        // and less from rounding, so the tolerance of 1e-5 is ample.
        const Eigen::Vector3d dp = (arm->calculate_tcp(qp).translation() - arm->calculate_tcp(q).translation()) / 1e-7;
        // Rows 0 to 2 of column i hold the linear velocity of the TCP per unit speed of joint i.
        // The angular rows are not compared.
        EXPECT_NEAR((dp - j.block<3, 1>(0, static_cast<Eigen::Index>(i))).norm(), 0, 1e-5) << "joint " << i;
    }
}

TEST(RobotArm, InverseKinematicsReachesPosesOfReachableConfigurations) {
    for (const auto& arm : {RobotArm::generic_six_axis("six"), RobotArm::generic_five_axis("five")}) {
        std::mt19937 rng(7);
        for (int k = 0; k < 25; ++k) {
            // Targets are built from configurations because a five-axis arm cannot take up an
            // arbitrary pose.
            const auto target_q = random_inside(*arm, rng, 0.2);
            const Frame target = arm->calculate_tcp(target_q);
            // Seed away from the answer.
            auto seed = target_q;
            // The shift of up to 0.4 is larger than the margin of 0.2, so a seed may start as much
            // as 0.2 outside the limits. The solution must still lie inside them.
            for (double& v : seed) v += std::uniform_real_distribution<double>(-0.4, 0.4)(rng);
            const auto q = arm->inverse_kinematics(target, seed);
            // A fatal check is needed because q is dereferenced below. Only the pose and the
            // limits are tested, since another configuration than target_q is a valid answer.
            ASSERT_TRUE(q) << arm->name << " case " << k;
            const Frame reached = arm->calculate_tcp(*q);
            EXPECT_LT(reached.translational_distance(target), 1e-9);
            EXPECT_LT(reached.angular_distance(target), 1e-8);
            for (std::size_t i = 0; i < q->size(); ++i) {
                EXPECT_GE((*q)[i], arm->min_position[i]);
                EXPECT_LE((*q)[i], arm->max_position[i]);
            }
        }
    }
}

TEST(RobotArm, InverseKinematicsRefusesWhatItCannotSolve) {
    auto arm = RobotArm::generic_six_axis("arm");
    const std::vector<double> seed(6, 0.1);
    EXPECT_FALSE(arm->inverse_kinematics(Frame::from_translation(5, 0, 0), seed));  // far out of reach
    // The pose is reachable, being computed from seed itself, so only the faulty seed can cause
    // the refusal here and in the next line.
    EXPECT_FALSE(arm->inverse_kinematics(arm->calculate_tcp(seed), {0, 0}));        // wrong seed size
    EXPECT_FALSE(arm->inverse_kinematics(arm->calculate_tcp(seed), {NAN, 0, 0, 0, 0, 0}));
}

TEST(Robot, SingleRobotEnumeratesItself) {
    auto arm = RobotArm::generic_six_axis("arm");
    EXPECT_EQ(arm->get_next_robot(nullptr), arm);
    EXPECT_EQ(arm->get_next_robot(arm), nullptr);
    // Not held by a shared pointer: nothing to hand out.
    Robot plain("plain", 2);
    EXPECT_EQ(plain.get_next_robot(nullptr), nullptr);
}

TEST(CompositeRobot, ConcatenatesMembersInOrder) {
    auto arm = RobotArm::generic_six_axis("arm");
    auto axis = std::make_shared<LinearAxis>("axis", 2.5);
    auto composite = std::make_shared<CompositeRobot>("cell", std::vector<std::shared_ptr<Robot>> {axis, arm});
    EXPECT_EQ(composite->get_degrees_of_freedom(), 7u);
    EXPECT_EQ(composite->get_next_robot(nullptr), axis);
    EXPECT_EQ(composite->get_next_robot(axis), arm);
    EXPECT_EQ(composite->get_next_robot(arm), nullptr);
    // A robot that is not a member has no successor, so the walk ends instead of starting again
    // from the first.
    EXPECT_EQ(composite->get_next_robot(RobotArm::generic_six_axis("stranger")), nullptr);
    ASSERT_EQ(composite->max_position.size(), 7u);
    EXPECT_DOUBLE_EQ(composite->max_position[0], 2.5);
    EXPECT_DOUBLE_EQ(composite->min_position[0], 0.0);
    // Index 6 is joint 5 of the arm, moved up by the single joint of the axis.
    EXPECT_DOUBLE_EQ(composite->max_velocity[6], arm->max_velocity[5]);
    EXPECT_THROW(CompositeRobot("bad", {nullptr}), std::invalid_argument);

    auto empty = std::make_shared<CompositeRobot>("empty", std::vector<std::shared_ptr<Robot>> {});
    EXPECT_EQ(empty->get_next_robot(nullptr), nullptr);
    EXPECT_EQ(empty->get_degrees_of_freedom(), 0u);
}

TEST(Environment, KeepsRobotsInInsertionOrder) {
    auto env = std::make_shared<Environment>();
    // Adding b before a separates insertion order from alphabetical order.
    auto b = RobotArm::generic_six_axis("b");
    auto a = RobotArm::generic_five_axis("a");
    env->add_robot(b);
    env->add_robot(a);
    // A null robot is ignored without an error, so the size stays at 2.
    env->add_robot(nullptr);
    ASSERT_EQ(env->get_robots().size(), 2u);
    EXPECT_EQ(env->get_robots()[0], b);
    EXPECT_EQ(env->get_robots()[1], a);
    EXPECT_EQ(env->get_robot("a"), a);
    EXPECT_EQ(env->get_robot("c"), nullptr);
}
