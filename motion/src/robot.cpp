/*
 * Gives robots default joint limits, unbounded in position, and sets up a one-joint axis that
 * travels from zero to its length.
 */
#include "ostrel/robot.hpp"

#include <limits>
#include <utility>

namespace ostrel {

Robot::Robot(std::string name_, std::size_t dof)
    : name(std::move(name_)),
      min_position(dof, -std::numeric_limits<double>::infinity()),
      max_position(dof, std::numeric_limits<double>::infinity()),
      max_velocity(dof, 1.0),
      max_acceleration(dof, 1.0),
      max_jerk(dof, 10.0),
      degrees_of_freedom(dof) {}

std::size_t Robot::get_degrees_of_freedom() const { return degrees_of_freedom; }

std::shared_ptr<Robot> Robot::get_next_robot(const std::shared_ptr<Robot>& current) {
    // A plain robot is a group of one: null yields the robot itself, and anything else ends the
    // walk. The result is null if no shared_ptr owns the robot.
    if (current) return nullptr;
    return weak_from_this().lock();
}

LinearAxis::LinearAxis(std::string name_, double length_) : Robot(std::move(name_), 1), length(length_) {
    min_position = {0.0};
    max_position = {length};
    max_velocity = {1.0};
    max_acceleration = {2.0};
    max_jerk = {20.0};
}

}  // namespace ostrel
