/*
 * Computes the tool pose of a serial arm from its joint values, and joint values from a tool pose.
 * Forward kinematics multiplies one transform per joint between the base and the tool offset, and
 * the Jacobian reuses the same chain. The inverse is iterative: solve_from improves one starting
 * point by damped least squares, and inverse_kinematics calls it with the caller's seed and then
 * with pseudo-random starts. Two ready-made arms with their limits close the code.
 */
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <utility>

#include "ostrel/robot.hpp"

namespace ostrel {

namespace {

Eigen::Isometry3d dh_transform(const DenavitHartenberg& p, double q) {
    // Each step acts in the frame left by the one before, so the order matters: turn about z,
    // shift by a along the new x and by d along z, then tilt about the new x.
    Eigen::Isometry3d t = Eigen::Isometry3d::Identity();
    t.rotate(Eigen::AngleAxisd(p.theta + q, Eigen::Vector3d::UnitZ()));
    t.translate(Eigen::Vector3d(p.a, 0, p.d));
    t.rotate(Eigen::AngleAxisd(p.alpha, Eigen::Vector3d::UnitX()));
    return t;
}

// Position and orientation error from current to target, in the world frame.
Eigen::Matrix<double, 6, 1> pose_error(const Eigen::Isometry3d& current, const Eigen::Isometry3d& target) {
    Eigen::Matrix<double, 6, 1> e;
    e.head<3>() = target.translation() - current.translation();
    // The rotation that carries current onto target, as axis times angle. A target turned a
    // quarter turn about world z gives (0, 0, 1.571); equal orientations give zero.
    const Eigen::AngleAxisd aa(target.linear() * current.linear().transpose());
    e.tail<3>() = aa.axis() * aa.angle();
    return e;
}

constexpr double position_tolerance = 1e-10;     // m
constexpr double orientation_tolerance = 1e-9;   // rad
// Applies to each start. With the seed and 24 restarts, an unreachable pose can cost up to 12500
// iterations.
constexpr int max_iterations = 500;
constexpr int restarts = 24;

}  // namespace

RobotArm::RobotArm(std::string name_, std::vector<DenavitHartenberg> dh, Frame base_, Frame flange_to_tcp_)
    : Robot(std::move(name_), dh.size()), dh_parameters(std::move(dh)), base(base_), flange_to_tcp(flange_to_tcp_) {
    // Replaces the unbounded defaults of Robot, so that the solver has a finite range to clamp to
    // and to draw restarts from.
    std::fill(min_position.begin(), min_position.end(), -std::numbers::pi);
    std::fill(max_position.begin(), max_position.end(), std::numbers::pi);
}

Frame RobotArm::calculate_tcp(const std::vector<double>& joints) const {
    if (joints.size() != dh_parameters.size())
        throw std::invalid_argument("Expected " + std::to_string(dh_parameters.size()) + " joint values for robot '" +
                                    name + "', got " + std::to_string(joints.size()) + ".");
    Eigen::Isometry3d t = base.transform;
    for (std::size_t i = 0; i < joints.size(); ++i) t = t * dh_transform(dh_parameters[i], joints[i]);
    return Frame(t * flange_to_tcp.transform);
}

Eigen::MatrixXd RobotArm::calculate_jacobian(const std::vector<double>& joints) const {
    const std::size_t n = dh_parameters.size();
    if (joints.size() != n)
        throw std::invalid_argument("Expected " + std::to_string(n) + " joint values for robot '" + name + "', got " +
                                    std::to_string(joints.size()) + ".");
    std::vector<Eigen::Isometry3d> frames;
    frames.reserve(n + 1);
    Eigen::Isometry3d t = base.transform;
    frames.push_back(t);
    for (std::size_t i = 0; i < n; ++i) {
        t = t * dh_transform(dh_parameters[i], joints[i]);
        frames.push_back(t);
    }
    const Eigen::Vector3d tcp = (t * flange_to_tcp.transform).translation();
    Eigen::MatrixXd j(6, static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) {
        // frames[i] is the frame before joint i moves, and its z axis is the axis that joint turns
        // about. For an axis along z through the origin and a tool at (0.5, 0, 0), the linear part
        // is (0, 0.5, 0). Both parts are in the world frame, as in pose_error, so solve_from can
        // combine them.
        const Eigen::Vector3d z = frames[i].linear().col(2);
        const auto c = static_cast<Eigen::Index>(i);
        j.block<3, 1>(0, c) = z.cross(tcp - frames[i].translation());
        j.block<3, 1>(3, c) = z;
    }
    return j;
}

std::optional<std::vector<double>> RobotArm::solve_from(const Frame& tcp, std::vector<double> q) const {
    const std::size_t n = q.size();
    auto clamp = [&](std::vector<double>& v) {
        for (std::size_t i = 0; i < n; ++i) v[i] = std::clamp(v[i], min_position[i], max_position[i]);
    };
    // The start and every later candidate are clamped, so a returned solution lies within the
    // position limits.
    clamp(q);
    auto error_of = [&](const std::vector<double>& v) { return pose_error(calculate_tcp(v).transform, tcp.transform); };

    Eigen::Matrix<double, 6, 1> e = error_of(q);
    double lambda = 1e-2;
    for (int it = 0; it < max_iterations; ++it) {
        if (e.head<3>().norm() < position_tolerance && e.tail<3>().norm() < orientation_tolerance) return q;
        const Eigen::MatrixXd j = calculate_jacobian(q);
        // The damping term keeps the matrix positive definite, so the solve also works at singular
        // poses and for arms without six joints.
        const Eigen::MatrixXd a = j.transpose() * j + lambda * lambda * Eigen::MatrixXd::Identity(j.cols(), j.cols());
        Eigen::VectorXd dq = a.ldlt().solve(j.transpose() * e);
        const double step = dq.norm();
        if (!std::isfinite(step)) return std::nullopt;
        // The linear model holds only near q, so the whole step is capped at length 0.5: a step of
        // length 2 is scaled by 0.25.
        if (step > 0.5) dq *= 0.5 / step;

        std::vector<double> candidate = q;
        for (std::size_t i = 0; i < n; ++i) candidate[i] += dq(static_cast<Eigen::Index>(i));
        clamp(candidate);
        const Eigen::Matrix<double, 6, 1> ce = error_of(candidate);
        // Only a smaller error is accepted, with metres and radians weighted alike. Success lowers
        // the damping towards a plain Gauss-Newton step, which converges fast near the goal.
        if (ce.squaredNorm() < e.squaredNorm()) {
            q = std::move(candidate);
            e = ce;
            lambda = std::max(lambda * 0.3, 1e-9);
        } else {
            // More damping gives a shorter step, closer to the gradient direction, from the same
            // q. Starting at 0.01, ten rejections in a row reach about 10486 and end the attempt.
            lambda *= 4;
            if (lambda > 1e4) return std::nullopt;  // stuck in a local minimum or at a limit
        }
    }
    return std::nullopt;
}

std::optional<std::vector<double>> RobotArm::inverse_kinematics(const Frame& tcp, const std::vector<double>& seed) const {
    const std::size_t n = dh_parameters.size();
    if (seed.size() != n || n == 0) return std::nullopt;
    for (double v : seed)
        if (!std::isfinite(v)) return std::nullopt;
    // Trying the seed first favours a solution near the present joint values when several exist.
    if (auto q = solve_from(tcp, seed)) return q;

    // Deterministic restarts spread over the joint ranges, so that the same request always gives
    // the same answer.
    std::mt19937 rng(12345);
    // The generator is local, so earlier calls do not influence the starts.
    for (int r = 0; r < restarts; ++r) {
        std::vector<double> start(n);
        for (std::size_t i = 0; i < n; ++i) {
            // A uniform distribution needs finite bounds, so an unbounded joint is drawn from one
            // full turn.
            const double lo = std::isfinite(min_position[i]) ? min_position[i] : -std::numbers::pi;
            const double hi = std::isfinite(max_position[i]) ? max_position[i] : std::numbers::pi;
            start[i] = std::uniform_real_distribution<double>(lo, hi)(rng);
        }
        if (auto q = solve_from(tcp, start)) return q;
    }
    return std::nullopt;
}

std::shared_ptr<RobotArm> RobotArm::generic_six_axis(const std::string& name) {
    constexpr double pi = std::numbers::pi;
    // An elbow arm with a spherical wrist; about 1.3 m reach.
    auto arm = std::make_shared<RobotArm>(name, std::vector<DenavitHartenberg> {
                                                    {0.10, -pi / 2, 0.40, 0.0},
                                                    {0.50, 0.0, 0.0, -pi / 2},
                                                    {0.10, pi / 2, 0.0, 0.0},
                                                    {0.0, -pi / 2, 0.55, 0.0},
                                                    {0.0, pi / 2, 0.0, 0.0},
                                                    {0.0, 0.0, 0.10, 0.0},
                                                });
    // One entry per joint, in the order of the rows above, since the solver indexes the limits by
    // joint. The last joint may turn 6.109 rad, about 350 degrees, each way, so one tool pose can
    // have several valid values; the starting point decides which is found.
    arm->min_position = {-2.967, -1.745, -2.269, -3.316, -2.094, -6.109};
    arm->max_position = {2.967, 2.356, 2.618, 3.316, 2.094, 6.109};
    arm->max_velocity = {2.27, 2.27, 2.62, 4.36, 4.36, 5.76};
    arm->max_acceleration = {8.0, 8.0, 10.0, 20.0, 20.0, 25.0};
    arm->max_jerk = {80.0, 80.0, 100.0, 200.0, 200.0, 250.0};
    return arm;
}

std::shared_ptr<RobotArm> RobotArm::generic_five_axis(const std::string& name) {
    constexpr double pi = std::numbers::pi;
    // Base, shoulder, elbow, wrist pitch and tool roll; about 1.25 m reach.
    auto arm = std::make_shared<RobotArm>(name, std::vector<DenavitHartenberg> {
                                                    {0.10, -pi / 2, 0.40, 0.0},
                                                    {0.50, 0.0, 0.0, -pi / 2},
                                                    {0.55, 0.0, 0.0, pi / 2},
                                                    {0.0, pi / 2, 0.0, pi / 2},
                                                    {0.0, 0.0, 0.10, 0.0},
                                                });
    // Five joints cannot reach every position and orientation, so inverse_kinematics gives no
    // result for many poses that a six-axis arm could take.
    arm->min_position = {-2.967, -1.745, -2.269, -3.316, -2.094};
    arm->max_position = {2.967, 2.356, 2.618, 3.316, 2.094};
    arm->max_velocity = {2.27, 2.27, 2.62, 4.36, 4.36};
    arm->max_acceleration = {8.0, 8.0, 10.0, 20.0, 20.0};
    arm->max_jerk = {80.0, 80.0, 100.0, 200.0, 200.0};
    return arm;
}

}  // namespace ostrel
