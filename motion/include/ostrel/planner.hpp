#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/robot.hpp"
#include "ostrel/trajectory.hpp"
#include "ostrel/waypoint.hpp"

namespace ostrel {

struct PlanningError {
    std::string message;
};

// A planning request in terms of points: joint vectors, waypoints, TCP poses or points per robot.
struct Motion {
    std::string name;
    std::shared_ptr<Robot> robot;  // empty: the environment's only robot
    std::optional<TargetPoint> start, goal;
    std::vector<TargetPoint> waypoints;  // passed through at rest, in order
    bool ignore_collisions = false;      // there are no obstacles, so it changes nothing

    Motion() = default;
    explicit Motion(std::string name, std::shared_ptr<Robot> robot = nullptr, std::optional<TargetPoint> start = std::nullopt,
                    std::optional<TargetPoint> goal = std::nullopt);
};

// A planning request between two joint states.
struct LowLevelMotion {
    enum ControlInterface : std::int32_t {
        Position = 0,  // reach the goal state
        Velocity = 1,  // reach the goal's velocity and acceleration; the position is free
    };
    enum Synchronization : std::int32_t {
        Time = 0,  // every joint starts and finishes together
        TimeIfNecessary = 1,
        Phase = 2,
        None = 3,
    };
    enum DurationDiscretization : std::int32_t {
        Continuous = 0,
        Discrete = 1,
    };

    std::shared_ptr<Robot> robot;  // empty: the environment's only robot
    Waypoint start, goal;
    std::vector<Waypoint> intermediate_positions;  // passed through at rest, in order
    std::optional<double> minimum_duration;
    ControlInterface control_interface = Position;
    Synchronization synchronization = Time;
    DurationDiscretization duration_discretization = Continuous;

    LowLevelMotion() = default;
    explicit LowLevelMotion(std::shared_ptr<Robot> robot);
};

using PlanningResult = std::variant<Trajectory, PlanningError>;

// Plans smooth, time-synchronised joint trajectories within the robot's position, velocity and
// acceleration limits, sampled every delta_time. Bad requests give a PlanningError, never an
// exception.
class Planner {
public:
    // Throw std::invalid_argument for an empty environment or robot or a delta_time that is not
    // a positive number.
    Planner(std::shared_ptr<Environment> environment, double delta_time);
    Planner(std::shared_ptr<Robot> robot, double delta_time);

    // Registers (or replaces) a motion under its name.
    void add_motion(const Motion& motion);
    std::optional<Motion> get_motion(const std::string& name) const;

    PlanningResult plan(const LowLevelMotion& motion) const;
    // start and goal, where given, override the motion's own.
    PlanningResult plan(const Motion& motion, const std::optional<TargetPoint>& start = std::nullopt,
                        const std::optional<TargetPoint>& goal = std::nullopt) const;
    PlanningResult plan(const std::string& name, const std::optional<TargetPoint>& start = std::nullopt,
                        const std::optional<TargetPoint>& goal = std::nullopt) const;

    std::shared_ptr<Environment> environment;
    double delta_time;

private:
    mutable std::mutex motions_mutex;
    std::map<std::string, Motion> motions;
};

}  // namespace ostrel
