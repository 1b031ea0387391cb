#include "driver/time_scaler.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <ostrel/frame.hpp>

#include "driver/log.hpp"

namespace ostrel::drivers {

namespace {

// Scale differences below this are no change: no ramp starts.
constexpr double same_scale = 0x1p-48;
// The playback runs exactly on a sample when the scale and the time are this close.
constexpr double unit_scale = 0x1p-42;
constexpr double on_sample = 0x1p-36;
// Subtracted from every time step, so that rounding never carries playback past a sample.
constexpr double time_drift = 0x1p-51;
// The TCP factor recovers, or approaches the limit the first time, over this many seconds...
constexpr double tcp_slow_change = 0.7;
// ...and otherwise follows the limit at this rate.
constexpr double tcp_fast_change = 0.02;
constexpr double min_scale_tcp = 1e-12;

const char* const tcp_limit_left_out = "The TCP velocity limit does not fit the trajectory's joints and is not applied.";

// Why a trajectory cannot be played, or null when it can.
const char* unplayable(const Trajectory& trajectory) {
    const std::size_t n = trajectory.times.size();
    if (n == 0) {
        return "The trajectory has no samples and was not loaded.";
    }
    if (trajectory.positions.size() != n || trajectory.velocities.size() != n || trajectory.accelerations.size() != n) {
        return "The trajectory's sample counts differ and it was not loaded.";
    }
    const std::size_t dof = trajectory.degrees_of_freedom;
    for (std::size_t k = 0; k < n; ++k) {
        if (trajectory.positions[k].size() != dof || trajectory.velocities[k].size() != dof ||
            trajectory.accelerations[k].size() != dof) {
            return "The trajectory's samples do not match its degrees of freedom and it was not loaded.";
        }
        // Equal times would make the interpolation divide by zero.
        if (!std::isfinite(trajectory.times[k]) || (k > 0 && !(trajectory.times[k] > trajectory.times[k - 1]))) {
            return "The trajectory's sample times are not strictly increasing and it was not loaded.";
        }
    }
    return nullptr;
}

void copy_sample(const Trajectory& trajectory, std::size_t k, State& out) {
    out.position = trajectory.positions[k];
    out.velocity = trajectory.velocities[k];
    out.acceleration = trajectory.accelerations[k];
}

}  // namespace

void scale_state(State& state, double s) {
    for (auto& v : state.velocity) {
        v *= s;
    }
    const double s2 = s * s;
    for (auto& a : state.acceleration) {
        a *= s2;
    }
}

bool TimeScaler::MoveScaleLinearly::operator()(double t, double& scale) const {
    if (t >= end_time) {
        scale = end_scale;
        return false;
    }
    scale = start_scale + (end_scale - start_scale) * (t - start_time) / (end_time - start_time);
    return true;
}

TimeScaler::TimeScaler(double delta_time) : delta_time {delta_time} {}

double TimeScaler::get_scale_user() const {
    std::lock_guard lock {mutex};
    return scale_user;
}

void TimeScaler::set_scale_user(double scale) {
    std::lock_guard lock {mutex};
    if (std::isfinite(scale)) {
        scale_user = std::min(max_scale_user, std::max(min_scale_user, scale));
    }
}

void TimeScaler::stop_scale_user_movement() {
    std::lock_guard lock {mutex};
    is_scale_user_moving = false;
}

bool TimeScaler::start_ramp(double target, double duration, std::promise<bool>& promise) {
    // A NaN duration or a target that is not finite could never end or never be applied.
    if (std::abs(scale_user - target) < same_scale || duration < 0.0 || std::isnan(duration) || !std::isfinite(target)) {
        is_scale_user_moving = false;
        return false;
    }
    std::swap(movement_promise, promise);
    movement_promise_settled = false;
    scale_user_movement = {unscaled_time, unscaled_time + duration, scale_user, target};
    is_scale_user_moving = true;
    return true;
}

bool TimeScaler::move_scale_user_linearly_to(double target, double duration, std::promise<bool>& promise) {
    std::lock_guard lock {mutex};
    return start_ramp(target, duration, promise);
}

void TimeScaler::move_scale_user_linearly_to(double target, double duration) {
    // Made before and broken after the lock: a promise allocates, and breaking it wakes its waiters.
    std::promise<bool> promise;
    move_scale_user_linearly_to(target, duration, promise);
}

std::shared_future<bool> TimeScaler::move_scale_user_linearly_to_and_watch(double target, double duration) {
    std::promise<bool> promise;
    auto future = promise.get_future().share();
    if (!move_scale_user_linearly_to(target, duration, promise)) {
        return {};
    }
    return future;
}

void TimeScaler::rebase_ramp(double reached_clock) {
    auto& ramp = scale_user_movement;
    double reached = ramp.start_time + (scale_user - ramp.start_scale) / (ramp.end_scale - ramp.start_scale) *
                                           (ramp.end_time - ramp.start_time);
    // A ramp without a slope (endless, or a scale set beside it) keeps its place on the old clock.
    if (!std::isfinite(reached)) {
        reached = reached_clock;
    }
    ramp.end_time -= reached;
    ramp.start_time = 0.0;
    ramp.start_scale = scale_user;
}

bool TimeScaler::set_trajectory(const Trajectory* new_trajectory, double start_time) {
    // Checked before locking: the streaming thread is not held up by a long trajectory.
    const char* refusal = new_trajectory != nullptr ? unplayable(*new_trajectory) : nullptr;
    if (refusal != nullptr) {
        // Refused: whatever plays goes on as it was.
        log::log_<log::Level::Warn>("driver", refusal);
        return false;
    }
    const bool loaded = new_trajectory != nullptr;
    bool limit_left_out = false;
    {
        std::lock_guard lock {mutex};
        const double reached_clock = unscaled_time;
        trajectory = loaded ? new_trajectory : nullptr;
        index = 0;
        time = 0.0;
        if (loaded && start_time > 0.0) {
            time = std::min(start_time, trajectory->duration);
            index = index_at(time, 0);
        }
        unscaled_time = 0.0;
        if (is_scale_user_moving) {
            rebase_ramp(reached_clock);
        }
        check_tcp_limit_fits();
        limit_left_out = loaded && tcp_velocity_constraint && !tcp_limit_fits;
    }
    if (limit_left_out) {
        log::log_<log::Level::Error>("driver", tcp_limit_left_out);
    }
    return loaded;
}

void TimeScaler::check_tcp_limit_fits() {
    tcp_segment = no_segment;
    tcp_limit_fits = false;
    if (trajectory == nullptr || !tcp_velocity_constraint || !tcp_velocity_constraint->robot_arm) {
        return;
    }
    const auto& limit = *tcp_velocity_constraint;
    const std::size_t arm_joints = tcp_arm_joints;
    const std::size_t robot_joints = limit.robot_degrees_of_freedom != 0 ? limit.robot_degrees_of_freedom : arm_joints;
    const std::size_t joints = trajectory->degrees_of_freedom;
    // A trajectory over the driver's robot, or over the environment's robot that contains it, as the
    // streaming thread cuts its states. Any other joint count cannot be mapped onto the arm; such a
    // limit is left out rather than fail every cycle.
    std::size_t robot_first;
    if (joints == robot_joints) {
        robot_first = 0;
    } else if (limit.robot_degrees_of_freedom != 0 && joints >= limit.robot_offset + robot_joints) {
        robot_first = limit.robot_offset;
    } else {
        return;
    }
    if (limit.arm_offset + arm_joints > robot_joints || tcp_joints.size() != arm_joints) {
        return;
    }
    tcp_joint_offset = robot_first + limit.arm_offset;
    tcp_limit_fits = true;
}

Frame TimeScaler::tcp_of_sample(std::size_t k) {
    const auto& joints = trajectory->positions[k];
    const auto& arm = *tcp_velocity_constraint->robot_arm;
    if (tcp_joint_offset == 0 && joints.size() == tcp_joints.size()) {
        return arm.calculate_tcp(joints);
    }
    const auto first = joints.begin() + static_cast<std::ptrdiff_t>(tcp_joint_offset);
    std::copy(first, first + static_cast<std::ptrdiff_t>(tcp_joints.size()), tcp_joints.begin());
    return arm.calculate_tcp(tcp_joints);
}

void TimeScaler::update_scale_tcp(double p, std::size_t i) {
    const double dt = delta_time;
    double f = scale_tcp;
    if (tcp_limit_fits) {
        auto& limit = *tcp_velocity_constraint;
        const auto& times = trajectory->times;
        // Playback moves on by about one sample per call, so the segment's end is usually the next
        // one's start: one forward kinematics evaluation per call instead of two.
        if (tcp_segment != i) {
            tcp_segment_start = tcp_segment != no_segment && tcp_segment + 1 == i ? tcp_segment_end : tcp_of_sample(i);
            tcp_segment_end = tcp_of_sample(i + 1);
            tcp_segment = i;
        }
        const double v = p * tcp_segment_start.translational_distance(tcp_segment_end) / (times[i + 1] - times[i]);
        const double ratio = limit.max_tcp_velocity / v;
        limit.is_first_approach = ratio < 1.0 && limit.is_first_approach;
        if (ratio < 1.0) {
            f = limit.is_first_approach ? f - dt / tcp_slow_change : std::max(f - dt / tcp_fast_change, ratio * f);
        } else if (ratio > 1.0 && f < 1.0) {
            f = std::min(ratio * f, f + dt / tcp_slow_change);
        }
    } else if (f < 1.0) {
        f += dt / tcp_slow_change;
    }
    scale_tcp = std::clamp(f, min_scale_tcp, 1.0);
}

int TimeScaler::next(State& out) {
    std::lock_guard lock {mutex};
    if (trajectory == nullptr) {
        return NoTrajectory;
    }

    if (is_scale_user_moving) {
        double scale = scale_user;
        if (!scale_user_movement(unscaled_time, scale)) {
            if (!movement_promise_settled) {
                movement_promise.set_value(true);
                movement_promise_settled = true;
            }
            is_scale_user_moving = false;
        }
        if (std::isfinite(scale)) {
            scale_user = std::min(max_scale_user, std::max(min_scale_user, scale));
        }
    }

    const double p = scale_user * scale_tcp;
    const auto& times = trajectory->times;
    const std::size_t n = times.size();
    const std::size_t i = index;

    if (i >= n) {
        copy_sample(*trajectory, n - 1, out);
        scale_state(out, p);
        // The ramp cannot end now that the clock stands still: its waiter learns at once.
        if (is_scale_user_moving && !movement_promise_settled) {
            movement_promise.set_value(false);
            movement_promise_settled = true;
        }
        return PlayedOut;
    }

    if (i == n - 1) {
        out.time = unscaled_time;
        copy_sample(*trajectory, i, out);
        scale_state(out, p);
        index = n;
        time = trajectory->duration;
        return p <= 0.0 ? UserScaleZero : Moving;
    }

    update_scale_tcp(p, i);
    const double m = scale_user * scale_tcp;

    if (std::abs(m - 1.0) < unit_scale && std::abs(time - times[i]) < on_sample) {
        out.time = unscaled_time;
        copy_sample(*trajectory, i, out);
    } else {
        const std::size_t dof = trajectory->degrees_of_freedom;
        out.position.resize(dof);
        out.velocity.resize(dof);
        out.acceleration.resize(dof);
        out.time = unscaled_time;
        const double wa = times[i + 1] - time;
        const double wb = time - times[i];
        const double w = wb + wa;
        const auto interpolate = [&](const std::vector<std::vector<double>>& samples, std::vector<double>& into) {
            const auto& xa = samples[i];
            const auto& xb = samples[i + 1];
            for (std::size_t j = 0; j < dof; ++j) {
                into[j] = (xa[j] * wa + xb[j] * wb) / w;
            }
        };
        interpolate(trajectory->positions, out.position);
        interpolate(trajectory->velocities, out.velocity);
        interpolate(trajectory->accelerations, out.acceleration);
        scale_state(out, m);
    }

    time = time + delta_time * m - time_drift;
    unscaled_time += delta_time;

    index = index_at(time, i > 0 ? i - 1 : 0);
    return m <= 0.0 ? UserScaleZero : Moving;
}

std::size_t TimeScaler::index_at(double at, std::size_t from) const {
    const auto& times = trajectory->times;
    if (at >= trajectory->duration) {
        return times.size() - 1;
    }
    const auto first = times.begin() + static_cast<std::ptrdiff_t>(from);
    const auto k = static_cast<std::size_t>(std::lower_bound(first, times.end(), at) - times.begin());
    return k > 0 ? k - 1 : 0;
}

double TimeScaler::get_time() const {
    std::lock_guard lock {mutex};
    return time;
}

double TimeScaler::get_unscaled_time() const {
    std::lock_guard lock {mutex};
    return unscaled_time;
}

std::size_t TimeScaler::get_index() const {
    std::lock_guard lock {mutex};
    return index;
}

double TimeScaler::get_scale_tcp() const {
    std::lock_guard lock {mutex};
    return scale_tcp;
}

bool TimeScaler::scale_user_moving() const {
    std::lock_guard lock {mutex};
    return is_scale_user_moving;
}

std::optional<TcpVelocityConstraint> TimeScaler::get_tcp_velocity_constraint() const {
    std::lock_guard lock {mutex};
    return tcp_velocity_constraint;
}

void TimeScaler::set_tcp_velocity_constraint(std::optional<TcpVelocityConstraint> constraint) {
    // Asked and sized here, outside the lock, so that neither the streaming thread nor its wait
    // allocates or calls into the motion library; the replaced limit is freed after the lock too.
    const std::size_t arm_joints = constraint && constraint->robot_arm ? constraint->robot_arm->get_degrees_of_freedom() : 0;
    std::vector<double> joints(arm_joints);
    bool fits = true;
    {
        std::lock_guard lock {mutex};
        std::swap(tcp_velocity_constraint, constraint);
        tcp_arm_joints = arm_joints;
        tcp_joints.swap(joints);
        check_tcp_limit_fits();
        fits = !tcp_velocity_constraint || trajectory == nullptr || tcp_limit_fits;
    }
    if (!fits) {
        log::log_<log::Level::Error>("driver", tcp_limit_left_out);
    }
}

}  // namespace ostrel::drivers
