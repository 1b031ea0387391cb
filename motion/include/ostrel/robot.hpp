#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/frame.hpp"

namespace ostrel {

// A robot model: joint limits and the enumeration of its member robots.
class Robot : public std::enable_shared_from_this<Robot> {
public:
    explicit Robot(std::string name, std::size_t degrees_of_freedom = 0);
    virtual ~Robot() = default;

    virtual std::size_t get_degrees_of_freedom() const;

    // Empty pointer gives the first member, a member the one after it, the last member an empty
    // pointer. A plain robot's only member is itself (when it is held by a shared pointer).
    virtual std::shared_ptr<Robot> get_next_robot(const std::shared_ptr<Robot>& current);

    std::string name;
    std::optional<double> control_rate;  // Hz
    std::vector<double> min_position, max_position, max_velocity, max_acceleration, max_jerk;

protected:
    std::size_t degrees_of_freedom;
};

// One revolute joint in Denavit-Hartenberg form (distal convention).
struct DenavitHartenberg {
    double a = 0, alpha = 0, d = 0, theta = 0;  // theta is the joint's zero offset
};

// A serial arm of revolute joints.
class RobotArm : public Robot {
public:
    RobotArm(std::string name, std::vector<DenavitHartenberg> dh_parameters, Frame base = Frame::Identity(),
             Frame flange_to_tcp = Frame::Identity());

    // Throws std::invalid_argument when the joint count does not match.
    Frame calculate_tcp(const std::vector<double>& joints) const;

    // Numerical inverse kinematics (damped least squares) within the joint limits; none when no
    // solution is found. The seed's joint count must match, else none.
    std::optional<std::vector<double>> inverse_kinematics(const Frame& tcp, const std::vector<double>& seed) const;

    // Geometric Jacobian (6 x dof, linear rows first) of the TCP in the base's world frame.
    Eigen::MatrixXd calculate_jacobian(const std::vector<double>& joints) const;

    static std::shared_ptr<RobotArm> generic_six_axis(const std::string& name);
    static std::shared_ptr<RobotArm> generic_five_axis(const std::string& name);

    std::vector<DenavitHartenberg> dh_parameters;
    Frame base, flange_to_tcp;

private:
    std::optional<std::vector<double>> solve_from(const Frame& tcp, std::vector<double> q) const;
};

// One prismatic joint of the given length (metres), for composites.
class LinearAxis : public Robot {
public:
    LinearAxis(std::string name, double length);

    double length;
};

// An ordered list of member robots; its joint vector is the concatenation of theirs.
class CompositeRobot : public Robot {
public:
    CompositeRobot(std::string name, std::vector<std::shared_ptr<Robot>> robots);

    std::size_t get_degrees_of_freedom() const override;
    std::shared_ptr<Robot> get_next_robot(const std::shared_ptr<Robot>& current) override;

    const std::vector<std::shared_ptr<Robot>>& get_robots() const { return robots; }

private:
    std::vector<std::shared_ptr<Robot>> robots;
};

// The robots that a planner plans for.
class Environment {
public:
    Environment() = default;
    explicit Environment(std::shared_ptr<Robot> robot);

    void add_robot(std::shared_ptr<Robot> robot);
    // In insertion order.
    std::vector<std::shared_ptr<Robot>> get_robots() const;
    // Empty pointer when no robot has the name.
    std::shared_ptr<Robot> get_robot(const std::string& name) const;

private:
    std::vector<std::shared_ptr<Robot>> robots;
};

}  // namespace ostrel
