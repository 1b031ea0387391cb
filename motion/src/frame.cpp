/*
 * Wraps a rigid transform, with composition, inverse, distances and conversion to and from six
 * values: a position, then angles a, b and c about X, Y and Z.
 */
#include "ostrel/frame.hpp"

#include <cmath>

namespace ostrel {

Frame::Frame(const Eigen::Isometry3d& transform_) : transform(transform_) {}

Frame Frame::Identity() { return Frame(); }

Frame Frame::from_translation(double x, double y, double z) {
    Frame f;
    f.transform.translation() = Eigen::Vector3d(x, y, z);
    return f;
}

Frame Frame::from_euler(double x, double y, double z, double a, double b, double c) {
    Frame f;
    // The matrix is Rz(c) * Ry(b) * Rx(a). to_euler reads its entries by this order, so the two
    // must change together.
    f.transform.linear() = (Eigen::AngleAxisd(c, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(b, Eigen::Vector3d::UnitY()) *
                            Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()))
                               .toRotationMatrix();
    f.transform.translation() = Eigen::Vector3d(x, y, z);
    return f;
}

Frame Frame::operator*(const Frame& other) const { return Frame(transform * other.transform); }

// The Isometry hint inverts the rotation by transposing it, which holds only while the linear part
// is a pure rotation.
Frame Frame::inverse() const { return Frame(transform.inverse(Eigen::Isometry)); }

Eigen::Vector3d Frame::translation() const { return transform.translation(); }

Eigen::Matrix3d Frame::rotation() const { return transform.linear(); }

double Frame::translational_distance(const Frame& other) const {
    return (transform.translation() - other.transform.translation()).norm();
}

double Frame::angular_distance(const Frame& other) const {
    // Angle of the relative rotation, from 0 to pi: turns of 0.1 and 0.4 about Z are 0.3 apart.
    return Eigen::AngleAxisd(transform.linear().transpose() * other.transform.linear()).angle();
}

std::array<double, 6> Frame::to_euler() const {
    const Eigen::Matrix3d r = transform.linear();
    const Eigen::Vector3d t = transform.translation();
    // The length of these two entries is |cos b|, so b comes out between -pi/2 and pi/2.
    const double cb = std::hypot(r(0, 0), r(1, 0));
    const double b = std::atan2(-r(2, 0), cb);
    double a, c;
    if (cb > 1e-10) {
        a = std::atan2(r(2, 1), r(2, 2));
        c = std::atan2(r(1, 0), r(0, 0));
    } else {
        // Gimbal lock: only a - c (or a + c) is defined; put it all into c.
        a = 0;
        c = std::atan2(-r(0, 1), r(1, 1));
    }
    return {t.x(), t.y(), t.z(), a, b, c};
}

}  // namespace ostrel
