#pragma once
#include <optional>
#include <string>
#include <variant>

#include <ostrel/planner.hpp>
#include <ostrel/trajectory.hpp>

namespace ostrel::drivers {

// A goal: joint values, a joint waypoint, a Cartesian waypoint, or a map of those by robot name.
using TargetPoint = ostrel::TargetPoint;

// The motion commands that a driver turns into trajectories (Driver::calculate_trajectory); the
// derived driver builds one in each _async motion operation.

// Blend onto `trajectory`, reached `duration` seconds into it.
struct BlendIntoCommand {
    Trajectory trajectory;
    double duration;  // seconds on the new trajectory's time axis
};

// The planner's motion of that name, optionally to a goal.
struct MotionCommand {
    std::string name;
    std::optional<TargetPoint> goal;
    bool ignore_collisions;
};

// A planned motion to the goal.
struct PointCommand {
    TargetPoint goal;
    bool ignore_collisions;
};

// Stop: with fast_stop through the controller's stop, otherwise along a planned trajectory to rest.
struct StopCommand {
    bool fast_stop;
};

// Play the trajectory as it is.
struct TrajectoryCommand {
    Trajectory trajectory;
};

using DriverCommand = std::variant<BlendIntoCommand, MotionCommand, PointCommand, StopCommand, TrajectoryCommand>;

}  // namespace ostrel::drivers
