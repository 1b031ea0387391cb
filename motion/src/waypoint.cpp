/*
 * Constructors for joint-space and Cartesian waypoints. Given only a joint count or a position,
 * they set the remaining derivatives to zero, so the waypoint is at rest.
 */
#include "ostrel/waypoint.hpp"

#include <utility>

namespace ostrel {

Waypoint::Waypoint(std::size_t dof) : position(dof, 0.0), velocity(dof, 0.0), acceleration(dof, 0.0) {}

// Sizes the zero vectors from the position, so all three agree in length.
Waypoint::Waypoint(const std::vector<double>& position_)
    : position(position_), velocity(position_.size(), 0.0), acceleration(position_.size(), 0.0) {}

Waypoint::Waypoint(const std::vector<double>& position_, const std::vector<double>& velocity_,
                   const std::vector<double>& acceleration_)
    : position(position_), velocity(velocity_), acceleration(acceleration_) {}

CartesianWaypoint::CartesianWaypoint(const Frame& frame_, std::optional<std::vector<double>> reference_config_)
    : frame(frame_), reference_config(std::move(reference_config_)) {}

}  // namespace ostrel
