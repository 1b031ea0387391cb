#pragma once
#include <optional>
#include <string>
#include <variant>

#include <ostrel/planner.hpp>
#include <ostrel/trajectory.hpp>

namespace ostrel::drivers {

using TargetPoint = ostrel::TargetPoint;

struct BlendIntoCommand {
    Trajectory trajectory;
    double duration;  // seconds on the new trajectory's time axis
};

struct MotionCommand {
    std::string name;
    std::optional<TargetPoint> goal;
    bool ignore_collisions;
};

struct PointCommand {
    TargetPoint goal;
    bool ignore_collisions;
};

struct StopCommand {
    bool fast_stop;
};

struct TrajectoryCommand {
    Trajectory trajectory;
};

using DriverCommand = std::variant<BlendIntoCommand, MotionCommand, PointCommand, StopCommand, TrajectoryCommand>;

}  // namespace ostrel::drivers
