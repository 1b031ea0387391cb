#include <gtest/gtest.h>

#include <numbers>

#include <ostrel/frame.hpp>

using ostrel::Frame;

TEST(Frame, EulerRoundTripsThroughToEuler) {
    const std::array<std::array<double, 6>, 5> cases {{
        {0, 0, 0, 0, 0, 0},
        {0.1, -0.2, 0.3, 0.4, -0.5, 0.6},
        {1, 2, 3, -3.0, 1.2, 2.9},
        {0, 0, 0, 0.3, 1.5, -0.7},
        {-1, 0.5, 0, 3.1, -0.01, -3.1},
    }};
    for (const auto& c : cases) {
        const auto e = Frame::from_euler(c[0], c[1], c[2], c[3], c[4], c[5]).to_euler();
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(e[i], c[i], 1e-9) << "component " << i;
    }
}

TEST(Frame, EulerIsExtrinsicXThenYThenZ) {
    constexpr double half = std::numbers::pi / 2;
    // Rotating x by 90 degrees about x leaves it; then about z by 90 degrees turns it into y.
    const Frame f = Frame::from_euler(0, 0, 0, half, 0, half);
    const Eigen::Vector3d x = f.rotation() * Eigen::Vector3d::UnitX();
    EXPECT_NEAR((x - Eigen::Vector3d::UnitY()).norm(), 0, 1e-12);
    // y about x becomes z, which z leaves.
    const Eigen::Vector3d y = f.rotation() * Eigen::Vector3d::UnitY();
    EXPECT_NEAR((y - Eigen::Vector3d::UnitZ()).norm(), 0, 1e-12);
}

TEST(Frame, GimbalLockStillReproducesTheRotation) {
    const Frame f = Frame::from_euler(0, 0, 0, 0.4, std::numbers::pi / 2, 0.1);
    const auto e = f.to_euler();
    const Frame g = Frame::from_euler(e[0], e[1], e[2], e[3], e[4], e[5]);
    EXPECT_NEAR(f.angular_distance(g), 0, 1e-7);
}

TEST(Frame, CompositionInverseAndDistance) {
    const Frame a = Frame::from_euler(1, 2, 3, 0.3, 0.2, 0.1);
    const Frame b = Frame::from_translation(0, 0, 1);
    EXPECT_NEAR((a * a.inverse()).translational_distance(Frame::Identity()), 0, 1e-12);
    EXPECT_NEAR((a * a.inverse()).angular_distance(Frame::Identity()), 0, 1e-12);
    EXPECT_DOUBLE_EQ(Frame::from_translation(3, 4, 0).translational_distance(Frame::Identity()), 5.0);
    // b is applied in a's frame: the translation moves along a's z axis.
    const Eigen::Vector3d moved = (a * b).translation() - a.translation();
    EXPECT_NEAR((moved - a.rotation().col(2)).norm(), 0, 1e-12);
}
