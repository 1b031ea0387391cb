/*
 * Turns a motion command into a trajectory that begins at a given state. calculate_trajectory
 * first converts the measured state to full speed, then calculate_trajectory_from chooses a branch
 * by the command's type. A trajectory to be played is only checked against the start, while the
 * other commands go to the planner. The output is written only on success, so a caller's
 * trajectory survives a failure.
 */
#include <algorithm>
#include <utility>
#include <variant>

#include "driver/driver.hpp"
#include "driver/log.hpp"

namespace ostrel::drivers {

namespace {

// The slice end that stands for the end of a trajectory.
constexpr std::size_t to_the_end = 1000000000;

// A joint state may differ this much from the robot's and still count as its start.
constexpr double start_tolerance = 0.1;

bool take_planned(std::variant<Trajectory, PlanningError>&& planned, Trajectory& trajectory) {
    if (auto* error = std::get_if<PlanningError>(&planned)) {
        log::log_<log::Level::Warn>("driver", error->message);
        return false;
    }
    trajectory = std::get<Trajectory>(std::move(planned));
    return true;
}

// The shortest list decides, so every index below the result is valid in all four. A trajectory
// without accelerations therefore counts as having no samples.
std::size_t sample_count(const Trajectory& trajectory) {
    return std::min({trajectory.times.size(), trajectory.positions.size(), trajectory.velocities.size(),
                     trajectory.accelerations.size()});
}

}  // namespace

// Playback at scale s multiplies velocity by s and acceleration by s squared, which is undone
// here. At 0.5, a velocity of 0.2 becomes 0.4 and an acceleration of 0.1 becomes 0.4. The scale
// must not be zero.
void unscale(Waypoint& waypoint, double scale) {
    for (auto& velocity : waypoint.velocity) {
        velocity /= scale;
    }
    for (auto& acceleration : waypoint.acceleration) {
        acceleration /= scale * scale;
    }
}

bool Driver::calculate_trajectory(const DriverCommand& command, Trajectory& trajectory_,
                                  const RobotState& current) const {
    Waypoint start {current.position, current.velocity, current.acceleration};
    const double scale = time_scaler.get_scale_user() * time_scaler.get_scale_tcp();
    // At a standstill the scale is zero and cannot be divided out, so the state is used as
    // measured.
    if (scale > 0.0) {
        unscale(start, scale);
    }
    return calculate_trajectory_from(command, trajectory_, start);
}

bool Driver::calculate_trajectory_from(const DriverCommand& command, Trajectory& trajectory_,
                                       const Waypoint& start) const {
    if (const auto* play = std::get_if<TrajectoryCommand>(&command)) {
        if (!play->trajectory.empty()) {
            auto first = play->trajectory.front();
            // The trajectory may cover more joints than this driver's, and positions of different
            // lengths would not match. Only this copy is cut; the trajectory is passed on whole.
            slice_state_offset(first);
            // Only positions are compared, not velocities: a joint 0.05 away is accepted, one 0.2
            // away is refused.
            if (are_positions_within(start.position, first.position, start_tolerance)) {
                trajectory_ = play->trajectory;
                return true;
            }
        }
        log::log_<log::Level::Warn>("driver", "New trajectory does not start from current robot position.");
        return false;
    }
    // Tested after the play branch, since playing a trajectory needs no planner.
    if (!planner || command.valueless_by_exception()) {
        return false;
    }

    if (const auto* blend = std::get_if<BlendIntoCommand>(&command)) {
        const auto& target = blend->trajectory;
        const auto n = sample_count(target);
        // Without samples there is nothing to blend into.
        if (n == 0) {
            return false;
        }
        // The last sample is the fallback for a duration at or past the end. Otherwise the first
        // sample strictly later than the duration is taken: with times 0, 0.5 and 1.0, a duration
        // of 0.5 selects index 2.
        std::size_t k = n - 1;
        for (std::size_t i = 0; i < n; ++i) {
            if (target.times[i] > blend->duration) {
                k = i;
                break;
            }
        }
        LowLevelMotion motion;
        motion.robot = robot;
        motion.start = start;
        // Velocity and acceleration belong to the goal, so that the planned part arrives at sample
        // k already moving as the target does there.
        motion.goal = Waypoint {target.positions[k], target.velocities[k], target.accelerations[k]};
        Trajectory planned;
        if (!take_planned(planner->plan(motion), planned)) {
            return false;
        }
        // The rest of the target starts at the same sample k that the planned part ends on.
        planned.append(target.slice(k, to_the_end));
        trajectory_ = std::move(planned);
        return true;
    }
    if (const auto* named = std::get_if<MotionCommand>(&command)) {
        return take_planned(planner->plan(named->name, std::optional<TargetPoint> {start}, named->goal), trajectory_);
    }
    if (const auto* point = std::get_if<PointCommand>(&command)) {
        Motion motion;
        motion.robot = robot;
        motion.start = TargetPoint {start};
        motion.goal = point->goal;
        return take_planned(planner->plan(motion, std::nullopt, std::nullopt), trajectory_);
    }
    if (std::holds_alternative<StopCommand>(command)) {
        LowLevelMotion motion;
        motion.robot = robot;
        motion.start = start;
        motion.goal = Waypoint {degrees_of_freedom};
        // The velocity interface brings the robot to rest from its present state.
        motion.control_interface = LowLevelMotion::Velocity;
        return take_planned(planner->plan(motion), trajectory_);
    }
    return false;
}

}  // namespace ostrel::drivers
