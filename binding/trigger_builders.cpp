#include <functional>
#include <stdexcept>
#include <string>

#include <ostrel/frame.hpp>
#include <ostrel/robot.hpp>

#include "driver/trigger.hpp"

// The builders of event conditions. Every callable keeps what it needs by value, so that a
// composed trigger does not depend on the objects it was built from.
namespace ostrel::drivers {

Trigger::Value Trigger::Time() {
    return Value {[](const std::shared_ptr<Robot>&, double time, const std::vector<double>&, const Trajectory&) {
        return time;
    }};
}

Trigger::Value Trigger::TimeToGoal() {
    return Value {[](const std::shared_ptr<Robot>&, double time, const std::vector<double>&,
                     const Trajectory& trajectory) { return trajectory.duration - time; }};
}

Trigger::Value Trigger::JointPosition(std::size_t dof) {
    return Value {[dof](const std::shared_ptr<Robot>&, double, const std::vector<double>& position,
                        const Trajectory&) { return position.at(dof); }};
}

Trigger::Value Trigger::TCPPosition(std::size_t axis) {
    return Value {[axis](const std::shared_ptr<Robot>& robot, double, const std::vector<double>& position,
                         const Trajectory&) {
        const auto arm = std::dynamic_pointer_cast<RobotArm>(robot);
        if (!arm) {
            return 0.0;
        }
        // The pose is computed before the index is looked at, as a user's trigger expects it to
        // fail only on a real arm.
        const auto pose = arm->calculate_tcp(position).to_euler();
        if (axis > 5) {
            throw std::out_of_range("TCP coordinate index " + std::to_string(axis) + " is larger than 5");
        }
        return pose[axis];
    }};
}

namespace {

// IEEE comparison: a NaN on either side makes every relation false.
template <class Relation>
Trigger compare(const Trigger::Value& value, double x, Relation relation) {
    return Trigger {[value, x, relation](const std::shared_ptr<Robot>& robot, double time,
                                         const std::vector<double>& position, const Trajectory& trajectory) {
        return relation(value.function(robot, time, position, trajectory), x);
    }};
}

}  // namespace

Trigger Trigger::Value::operator>(double x) const { return compare(*this, x, std::greater<double> {}); }
Trigger Trigger::Value::operator>=(double x) const { return compare(*this, x, std::greater_equal<double> {}); }
Trigger Trigger::Value::operator<(double x) const { return compare(*this, x, std::less<double> {}); }
Trigger Trigger::Value::operator<=(double x) const { return compare(*this, x, std::less_equal<double> {}); }

Trigger Trigger::operator&&(const Trigger& other) const {
    return Trigger {[left = *this, right = other](const std::shared_ptr<Robot>& robot, double time,
                                                  const std::vector<double>& position, const Trajectory& trajectory) {
        return left.function(robot, time, position, trajectory) && right.function(robot, time, position, trajectory);
    }};
}

Trigger Trigger::operator||(const Trigger& other) const {
    return Trigger {[left = *this, right = other](const std::shared_ptr<Robot>& robot, double time,
                                                  const std::vector<double>& position, const Trajectory& trajectory) {
        return left.function(robot, time, position, trajectory) || right.function(robot, time, position, trajectory);
    }};
}

}  // namespace ostrel::drivers
