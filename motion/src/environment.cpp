/*
 * Keeps robots in the order they were added.
 */
#include <utility>

#include "ostrel/robot.hpp"

namespace ostrel {

Environment::Environment(std::shared_ptr<Robot> robot) { add_robot(std::move(robot)); }

void Environment::add_robot(std::shared_ptr<Robot> robot) {
    // A null robot is skipped, not stored.
    if (robot) robots.push_back(std::move(robot));
}

std::vector<std::shared_ptr<Robot>> Environment::get_robots() const { return robots; }

std::shared_ptr<Robot> Environment::get_robot(const std::string& name) const {
    for (const auto& r : robots)
        if (r->name == name) return r;
    // Reached when no name matches; among equal names the first wins.
    return nullptr;
}

}  // namespace ostrel
