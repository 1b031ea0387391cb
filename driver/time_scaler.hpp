#pragma once
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <ostrel/frame.hpp>
#include <ostrel/robot.hpp>
#include <ostrel/state.hpp>
#include <ostrel/trajectory.hpp>

#include "driver/pi_mutex.hpp"

namespace ostrel::drivers {

// Keeps the tool centre point below a speed while a trajectory plays.
struct TcpVelocityConstraint {
    std::shared_ptr<RobotArm> robot_arm;
    double max_tcp_velocity;  // m/s
    // Set until the TCP speed first falls within the limit; the factor is lowered gently meanwhile.
    bool is_first_approach;
    // Where the arm's joints lie in a trajectory. The arm's first joint is `arm_offset` within the
    // driver's robot of `robot_degrees_of_freedom` joints, whose first joint is `robot_offset` within
    // a trajectory over the environment's robot that contains it. Without a robot (0), the
    // trajectory is the arm's own.
    std::size_t arm_offset {0};
    std::size_t robot_offset {0};
    std::size_t robot_degrees_of_freedom {0};
};

// Velocities by s, accelerations by s squared: the state of a path played at s times its speed.
void scale_state(State& state, double s);

// Plays a trajectory back one control period at a time, at a user speed scale (set at once or
// ramped linearly) times a factor that keeps the TCP below an optional speed limit.
//
// Every operation takes the scaler's own mutex, so the streaming thread's `next` and the callers'
// changes exclude one another. It inherits priority, and callers hold it only to copy a few values
// in or out: promises are made, broken and freed outside it, trajectories checked before it. A
// caller's answer (the scale, the time) is the state after the last period played.
class TimeScaler {
public:
    // Codes of `next`: advancing; held by a user scale of zero; past the last sample; nothing
    // loaded.
    static constexpr int Moving = 0;
    static constexpr int UserScaleZero = 1;
    static constexpr int PlayedOut = 2;
    static constexpr int NoTrajectory = 3;

    // A linear ramp of the user scale on the unscaled clock.
    struct MoveScaleLinearly {
        double start_time {0.0};
        double end_time {0.0};
        double start_scale {0.0};
        double end_scale {0.0};

        // The ramp's value at t; false once t has reached the end (the value is then the end scale).
        bool operator()(double t, double& scale) const;
    };

    // Nothing loaded, user scale 1, no limit; `delta_time` is the control period in seconds.
    explicit TimeScaler(double delta_time);

    TimeScaler(const TimeScaler&) = delete;
    TimeScaler& operator=(const TimeScaler&) = delete;

    // The user scale, 0 to 1.
    double get_scale_user() const;
    // Clamped to [0, 1]; NaN and infinities are ignored. An active ramp goes on.
    void set_scale_user(double scale);
    // Switches the ramp off without settling its promise.
    void stop_scale_user_movement();
    // Ramps the user scale to `target` over `duration` seconds of playback. No ramp starts (and an
    // active one is switched off) when the scale is already there, the duration is negative or NaN,
    // or the target is not finite.
    void move_scale_user_linearly_to(double target, double duration);
    // The same, returning the future of the new ramp: true when it ends, false when the trajectory
    // runs out first, a broken promise when another ramp replaces it. Invalid when no ramp started.
    std::shared_future<bool> move_scale_user_linearly_to_and_watch(double target, double duration);
    // The same with `promise` as the new ramp's; true when the ramp started. `promise` then holds
    // the promise it replaced, which breaks (waking its waiters) where the caller destroys it.
    bool move_scale_user_linearly_to(double target, double duration, std::promise<bool>& promise);

    // Restarts playback on `trajectory` (not owned; it must outlive its playback), at playback
    // time `start_time` within it (0 when negative or NaN; its end at most). A trajectory
    // that cannot be played is refused with false and changes nothing: no samples, sample vectors
    // of other counts or sizes than its times and joints, or times not finite and strictly
    // increasing. A null pointer unloads.
    bool set_trajectory(const Trajectory* trajectory, double start_time = 0.0);

    // One control period: writes the desired state into `out` and returns one of the codes above.
    // Reuse one State across calls: its vectors then keep their capacity and nothing is allocated.
    int next(State& out);

    // Playback time within the trajectory (seconds, advancing with the speed); control time
    // since it was loaded; the sample at or before the playback time; the TCP factor (1e-12 to
    // 1); whether a user-scale ramp is active.
    double get_time() const;
    double get_unscaled_time() const;
    std::size_t get_index() const;
    double get_scale_tcp() const;
    bool scale_user_moving() const;

    // The TCP speed limit, or none; replacing it takes effect from the next period.
    std::optional<TcpVelocityConstraint> get_tcp_velocity_constraint() const;
    void set_tcp_velocity_constraint(std::optional<TcpVelocityConstraint> constraint);

private:
    bool start_ramp(double target, double duration, std::promise<bool>& promise);
    // The sample at or before playback time `at` of the loaded trajectory, searched from `from`.
    std::size_t index_at(double at, std::size_t from) const;
    void rebase_ramp(double reached_clock);
    void update_scale_tcp(double p, std::size_t i);
    void check_tcp_limit_fits();
    Frame tcp_of_sample(std::size_t k);

    const Trajectory* trajectory {nullptr};
    std::size_t index {0};
    double time {0.0};
    double unscaled_time {0.0};
    MoveScaleLinearly scale_user_movement {};
    bool is_scale_user_moving {false};
    double scale_user {1.0};
    double scale_tcp {1.0};
    std::promise<bool> movement_promise {};
    double min_scale_user {0.0};
    double max_scale_user {1.0};
    double delta_time;
    std::optional<TcpVelocityConstraint> tcp_velocity_constraint {};

    // Once the ramp's outcome is set, its promise is spent: nobody can take its future any more, so
    // the streaming thread need not allocate a fresh one.
    bool movement_promise_settled {false};
    // The limit applies only where the arm's joints lie within the trajectory's, from this one on.
    bool tcp_limit_fits {false};
    std::size_t tcp_arm_joints {0};
    std::size_t tcp_joint_offset {0};
    // The arm's joints of a sample, sized with the limit so that a cycle does not allocate.
    std::vector<double> tcp_joints {};
    // TCP frames of the samples that bound segment `tcp_segment`, kept for the next call.
    static constexpr std::size_t no_segment = static_cast<std::size_t>(-1);
    std::size_t tcp_segment {no_segment};
    Frame tcp_segment_start {};
    Frame tcp_segment_end {};
    mutable PriorityInheritanceMutex mutex;
};

}  // namespace ostrel::drivers
