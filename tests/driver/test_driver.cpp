/*
 * Implements a driver whose robot exists only in memory: each control cycle takes the next desired
 * state from the time scaler and stores it as the current state. A command is planned on the
 * caller's thread in run_command_async, which opens a promise; cycle, called by the streaming
 * thread or directly through cycles, plays the trajectory and fulfils that promise. command_state
 * links the two: 0 is idle, 1 plays a trajectory and 2 is a fast stop waiting for the next cycle.
 * cycle_mutex is taken before the state, history and promise mutexes. The helpers at the end build
 * trajectories and planners for the tests.
 */
#include "test_driver.hpp"

#include <chrono>
#include <cmath>
#include "loopback.hpp"

namespace pelorn_test {

using namespace ostrel;
using namespace ostrel::drivers;

namespace {

// Gives a future that already holds its result, for calls with nothing to wait for.
std::shared_future<Result> ready(const Result& result) {
    std::promise<Result> promise;
    promise.set_value(result);
    return promise.get_future().share();
}

}  // namespace

TestDriver::TestDriver(std::shared_ptr<Planner> planner_, std::shared_ptr<Robot> robot_, bool sync_with_studio_,
                       double delta_time_)
    : Driver {std::move(planner_), std::move(robot_), pelorn_test::loopback(20, 1), -1, delta_time_, sync_with_studio_} {
    // Gives the current state its full joint count from the start, so a first command finds a
    // robot at rest at zero.
    place_robot(std::vector<double>(degrees_of_freedom, 0.0));
}

TestDriver::~TestDriver() {
    // The thread calls cycle on this object, so it has to be joined before the members go away. A
    // future still open then gets a connection error instead of a broken promise.
    stop_streaming();
    std::lock_guard lock {promise_mutex};
    if (promise_open) {
        promise.set_value(Result::ErrorControllerConnection);
    }
}

void TestDriver::start_streaming() {
    keep_streaming = true;
    streaming = std::thread {[this] {
        const auto period = std::chrono::microseconds {static_cast<long>(delta_time * 1e6)};
        auto deadline = std::chrono::steady_clock::now();
        while (keep_streaming) {
            cycle();
            // The deadline moves on by a fixed period from the start rather than from the end of a
            // cycle, so the time a cycle takes does not add up. A step of 0.004 s gives 4000
            // microseconds; after a late cycle the next ones follow without sleeping until the
            // schedule is met again.
            deadline += period;
            std::this_thread::sleep_until(deadline);
        }
    }};
}

void TestDriver::stop_streaming() {
    keep_streaming = false;
    // The check allows a call when no thread was started, or a second call, as the destructor
    // makes after a test has stopped streaming itself.
    if (streaming.joinable()) {
        streaming.join();
    }
}

void TestDriver::cycles(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        cycle();
    }
}

void TestDriver::cycle() {
    // Held for the whole cycle, so a new command cannot replace the trajectory while the time
    // scaler reads it.
    std::lock_guard cycle_lock {cycle_mutex};
    const int state = command_state;
    // A fast stop ends here without another desired state: the position stays where the last cycle
    // left it, and the stop itself reports success.
    if (state == 2) {
        on_motion_did_finish();
        command_state = 0;
        fulfil(Result::Success);
        return;
    }
    if (state != 1) {
        return;
    }
    State desired;
    const int code = time_scaler.next(desired);
    // A trajectory may cover more robots than this one; this leaves the driver's own joints.
    slice_state_offset(desired);
    std::vector<double> measured;
    {
        std::lock_guard lock {state_mutex};
        // This is the position stored by an earlier cycle, not the one about to be set. The end is
        // thus reported once the robot has arrived within 0.001 of the desired position.
        measured = current_state.position;
    }
    {
        std::lock_guard lock {played_mutex};
        // Recorded before the checks for the end, so the history includes the cycle that finishes
        // the motion.
        history.push_back(Cycle {code, get_speed(), time_scaler.get_time(), desired.position});
    }
    if (code != 0 && are_positions_within(measured, desired.position, 0.001)) {
        // The motion is closed and the state set to idle before the future is fulfilled, so
        // whoever waits on it finds the driver finished.
        on_motion_did_finish();
        command_state = 0;
        fulfil(Result::Success);
        return;
    }
    // A desired state with another joint count cannot be stored as the robot's position, so the
    // command ends with an error.
    if (desired.position.size() != degrees_of_freedom) {
        on_motion_did_finish();
        command_state = 0;
        fulfil(Result::Error);
        return;
    }
    on_desired_state(desired.position, desired.velocity);
    std::lock_guard lock {state_mutex};
    current_state.position = desired.position;
    current_state.velocity = desired.velocity;
    current_state.acceleration = desired.acceleration;
}

void TestDriver::place_robot(const std::vector<double>& position, const std::vector<double>& velocity,
                             const std::vector<double>& acceleration) {
    std::lock_guard lock {state_mutex};
    current_state.position = position;
    // An omitted velocity or acceleration means a robot at rest, filled with a zero for each
    // joint.
    current_state.velocity = velocity.empty() ? std::vector<double>(position.size(), 0.0) : velocity;
    current_state.acceleration = acceleration.empty() ? std::vector<double>(position.size(), 0.0) : acceleration;
}

std::vector<Cycle> TestDriver::played() {
    std::lock_guard lock {played_mutex};
    return history;
}

void TestDriver::fulfil(const Result& result) {
    std::lock_guard lock {promise_mutex};
    // Setting a promise twice throws, so the flag lets the first result win and turns later calls
    // into no-ops.
    if (promise_open) {
        promise.set_value(result);
        promise_open = false;
    }
}

ControllerStatus TestDriver::get_controller_status() { return ControllerStatus::ReadyToMove; }

// A test can install on_enable to decide the outcome; without it, enabling succeeds.
Result TestDriver::enable() { return on_enable ? on_enable() : Result::Success; }

std::vector<double> TestDriver::get_current_joint_position() {
    std::lock_guard lock {state_mutex};
    return current_state.position;
}

RobotState TestDriver::get_current_state() {
    std::lock_guard lock {state_mutex};
    return current_state;
}

std::shared_future<Result> TestDriver::run_command_async(const DriverCommand& command) {
    // Keeps cycles out while the shared trajectory is planned and handed to the time scaler.
    std::lock_guard cycle_lock {cycle_mutex};
    const bool is_stop = std::holds_alternative<StopCommand>(command);
    std::shared_future<Result> future;
    {
        std::lock_guard lock {promise_mutex};
        if (promise_open && command_state != 0) {
            // The command being replaced gets its result now, as its promise is about to be
            // overwritten: aborted if a stop replaces it, success if another motion does.
            promise.set_value(is_stop ? Result::ErrorTrajectoryAborted : Result::Success);
        }
        promise = std::promise<Result> {};
        promise_open = true;
        future = promise.get_future().share();
    }
    if (is_stop && std::get<StopCommand>(command).fast_stop) {
        // Nothing is planned for a fast stop; the next cycle fulfils the future.
        command_state = 2;
        return future;
    }
    const auto current = get_current_state();
    // The order matters: the time scaler is given the trajectory only after planning has
    // succeeded. If either step fails, the caller gets a future that is already fulfilled with the
    // error.
    if (calculate_trajectory(command, trajectory, current) && time_scaler.set_trajectory(&trajectory)) {
        running = true;
        command_state = 1;
    } else {
        fulfil(Result::ErrorTrajectoryDidNotUpdate);
    }
    return future;
}

std::shared_future<Result> TestDriver::run_async(const Trajectory& trajectory_) {
    return run_command_async(TrajectoryCommand {trajectory_});
}

std::shared_future<Result> TestDriver::move_to_async(const TargetPoint& goal, bool ignore_collisions) {
    return run_command_async(PointCommand {goal, ignore_collisions});
}

std::shared_future<Result> TestDriver::move_along_async(const std::string& name,
                                                        const std::optional<TargetPoint>& goal,
                                                        bool ignore_collisions) {
    return run_command_async(MotionCommand {name, goal, ignore_collisions});
}

std::shared_future<Result> TestDriver::blend_into_async(const Trajectory& trajectory_, double duration) {
    return run_command_async(BlendIntoCommand {trajectory_, duration});
}

std::shared_future<Result> TestDriver::stop_async(bool fast_stop) { return run_command_async(StopCommand {fast_stop}); }

std::shared_future<Result> TestDriver::resume_async() {
    std::lock_guard cycle_lock {cycle_mutex};
    if (running) {
        return ready(Result::Success);
    }
    // Playback restarts from almost standstill and ramps up to the last speed over
    // pausing_duration, continuing the trajectory already loaded instead of planning anew.
    time_scaler.set_scale_user(1e-9);
    time_scaler.move_scale_user_linearly_to(last_speed, pausing_duration);
    std::lock_guard lock {promise_mutex};
    promise = std::promise<Result> {};
    promise_open = true;
    command_state = 1;
    running = true;
    return promise.get_future().share();
}

Trajectory straight_line(const std::vector<double>& from, const std::vector<double>& to, double duration,
                         double delta_time) {
    Trajectory result;
    result.degrees_of_freedom = from.size();
    result.duration = duration;
    // Both ends are included: 0.4 s at 0.1 s gives 4 steps and 5 samples. The duration must round
    // to at least one step, since s divides by the count.
    const auto steps = static_cast<std::size_t>(std::llround(duration / delta_time));
    for (std::size_t k = 0; k <= steps; ++k) {
        const double t = static_cast<double>(k) * delta_time;
        const double s = static_cast<double>(k) / static_cast<double>(steps);
        std::vector<double> position(from.size());
        std::vector<double> velocity(from.size());
        for (std::size_t j = 0; j < from.size(); ++j) {
            position[j] = from[j] + (to[j] - from[j]) * s;
            // The velocity is constant along the line and zero in the last sample, so the
            // trajectory ends at rest but does not start at rest unless both ends are equal.
            velocity[j] = (k == steps) ? 0.0 : (to[j] - from[j]) / duration;
        }
        result.times.push_back(t);
        result.positions.push_back(position);
        result.velocities.push_back(velocity);
        result.accelerations.push_back(std::vector<double>(from.size(), 0.0));
    }
    return result;
}

std::shared_ptr<Planner> six_axis_planner(const std::string& name) {
    auto environment = std::make_shared<Environment>();
    environment->add_robot(RobotArm::generic_six_axis(name));
    return std::make_shared<Planner>(environment, 0.004);
}

std::pair<std::shared_ptr<Planner>, std::shared_ptr<Robot>> two_arm_cell() {
    auto arm = RobotArm::generic_six_axis("arm");
    auto other = RobotArm::generic_six_axis("other");
    auto environment = std::make_shared<Environment>();
    environment->add_robot(std::make_shared<CompositeRobot>("cell", std::vector<std::shared_ptr<Robot>> {arm, other}));
    // Returns the second arm as the driver's robot. Its joints follow the six of the first, which
    // gives such a driver an offset of 6.
    return {std::make_shared<Planner>(environment, 0.004), other};
}

}  // namespace pelorn_test
