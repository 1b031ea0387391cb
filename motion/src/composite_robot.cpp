/*
 * Joins several robots into one by laying their joints end to end. The order of the member list
 * fixes the joint order, and get_next_robot walks the same list, so a caller can find a member's
 * joints by adding up the joint counts before it.
 */
#include "ostrel/robot.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace ostrel {

namespace {

// With from {2}, dof 3 and fill 1 this appends 2, 1, 1; entries beyond dof are dropped.
void concatenate(std::vector<double>& into, const std::vector<double>& from, std::size_t dof, double fill) {
    // A member whose limit vector is short is padded, so that indices always stay in range.
    for (std::size_t i = 0; i < dof; ++i) into.push_back(i < from.size() ? from[i] : fill);
}

}  // namespace

CompositeRobot::CompositeRobot(std::string name_, std::vector<std::shared_ptr<Robot>> robots_)
    : Robot(std::move(name_), 0), robots(std::move(robots_)) {
    // Has to run before the loop below, which dereferences each member.
    if (std::any_of(robots.begin(), robots.end(), [](const auto& r) { return !r; }))
        throw std::invalid_argument("A composite robot cannot hold an empty robot.");
    for (const auto& r : robots) {
        const std::size_t n = r->get_degrees_of_freedom();
        concatenate(min_position, r->min_position, n, -std::numeric_limits<double>::infinity());
        concatenate(max_position, r->max_position, n, std::numeric_limits<double>::infinity());
        concatenate(max_velocity, r->max_velocity, n, 1.0);
        concatenate(max_acceleration, r->max_acceleration, n, 1.0);
        concatenate(max_jerk, r->max_jerk, n, 10.0);
        // Members with 6 and 2 joints give 8, the second starting at index 6.
        degrees_of_freedom += n;
    }
}

std::size_t CompositeRobot::get_degrees_of_freedom() const { return degrees_of_freedom; }

std::shared_ptr<Robot> CompositeRobot::get_next_robot(const std::shared_ptr<Robot>& current) {
    if (!current) return robots.empty() ? nullptr : robots.front();
    auto it = std::find(robots.begin(), robots.end(), current);
    // Null ends the walk, after the last member or for an unknown robot.
    if (it == robots.end() || ++it == robots.end()) return nullptr;
    return *it;
}

}  // namespace ostrel
