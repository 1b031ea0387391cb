#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/frame.hpp"

namespace ostrel {

struct Element {
    std::string name;
    Frame origin = Frame::Identity();
    std::vector<std::string> tags;
};

// A joint-space point.
struct Waypoint : Element {
    std::vector<double> position, velocity, acceleration;

    Waypoint() = default;
    explicit Waypoint(std::size_t degrees_of_freedom);
    Waypoint(const std::vector<double>& position);  // NOLINT: a joint vector is a waypoint at rest
    Waypoint(const std::vector<double>& position, const std::vector<double>& velocity,
             const std::vector<double>& acceleration);
};

// A TCP pose, reached by inverse kinematics seeded with reference_config (else the start).
struct CartesianWaypoint : Element {
    Frame frame = Frame::Identity();
    std::optional<std::vector<double>> reference_config;

    CartesianWaypoint() = default;
    explicit CartesianWaypoint(const Frame& frame, std::optional<std::vector<double>> reference_config = std::nullopt);
};

namespace points {

// One point per robot name.
template <class... T>
using RobotMap = std::map<std::string, std::variant<T...>>;

}  // namespace points

using TargetPoint = std::variant<std::vector<double>, Waypoint, CartesianWaypoint,
                                 points::RobotMap<std::vector<double>, Waypoint, CartesianWaypoint>>;

}  // namespace ostrel
