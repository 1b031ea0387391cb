#pragma once
// Time-synchronised polynomial profiles between two joint states (internal to the library).
#include <string>
#include <variant>
#include <vector>

#include "ostrel/state.hpp"
#include "ostrel/trajectory.hpp"

namespace ostrel::detail {

struct JointLimits {
    std::vector<double> min_position, max_position, max_velocity, max_acceleration, max_jerk;
};

// The longest trajectory the planner produces, in samples.
constexpr std::size_t max_samples = 250000;

// Plans from start to goal in the shortest whole number of periods dt (at least minimum_duration)
// that keeps every sample within the limits. With free_position only the goal's velocity and
// acceleration are reached and the end position follows from them. The states hold one value per
// limit. Gives an explanation when no such trajectory exists.
std::variant<Trajectory, std::string> plan_profile(const State& start, const State& goal, const JointLimits& limits,
                                                   double dt, double minimum_duration, bool free_position);

}  // namespace ostrel::detail
