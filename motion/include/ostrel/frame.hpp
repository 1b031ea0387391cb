#pragma once
#include <array>

#include <Eigen/Geometry>

namespace ostrel {

// A rigid transform: rotation and translation in metres.
class Frame {
public:
    Frame() = default;
    explicit Frame(const Eigen::Isometry3d& transform);

    static Frame Identity();
    static Frame from_translation(double x, double y, double z);
    // Extrinsic rotations about x by a, then about y by b, then about z by c (radians).
    static Frame from_euler(double x, double y, double z, double a, double b, double c);

    Frame operator*(const Frame& other) const;
    Frame inverse() const;

    Eigen::Vector3d translation() const;
    Eigen::Matrix3d rotation() const;

    double translational_distance(const Frame& other) const;
    // Rotation angle (radians) between the two orientations.
    double angular_distance(const Frame& other) const;

    // x, y, z, a, b, c: the inverse of from_euler, b in [-pi/2, pi/2].
    std::array<double, 6> to_euler() const;

    Eigen::Isometry3d transform {Eigen::Isometry3d::Identity()};
};

}  // namespace ostrel
