#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "driver/driver.hpp"
#include "driver/log.hpp"

namespace ostrel::drivers {

namespace {

// Below this the speed counts as paused.
constexpr double paused_below = std::numeric_limits<double>::epsilon();

// A replaced ramp's promise is destroyed by the caller that replaced it, outside every lock: its
// waiter then receives the broken promise.
void discard(std::promise<bool>& promise) { std::promise<bool> {std::move(promise)}; }

}  // namespace

// Callers hold pause_mutex only to decide and to copy: promises are made before it, and broken,
// fulfilled and freed after it, so that the streaming thread, which takes it at the end of every
// motion, never waits for more than that.

void Driver::set_speed(double speed) {
    std::optional<PendingPause> stopped;
    {
        std::lock_guard lock {pause_mutex};
        apply_speed(speed);
        stopped = take_pause();
    }
    // A pause whose ramp was stopped here would otherwise never complete.
    settle(stopped, false);
}

void Driver::apply_speed(double speed) {
    last_speed = speed;
    time_scaler.stop_scale_user_movement();
    time_scaler.set_scale_user(speed);
}

void Driver::set_speed(double speed, double duration) {
    if (!running) {
        set_speed(speed);
        return;
    }
    std::promise<bool> ramp;
    std::optional<PendingPause> overtaken;
    {
        std::lock_guard lock {pause_mutex};
        last_speed = speed;
        time_scaler.move_scale_user_linearly_to(speed, duration, ramp);
        overtaken = take_pause();
    }
    // The replaced ramp's promise breaks first, so that a pause waiting on it sees the broken
    // promise; a ramp that did not start switched the pause ramp off, and the pause ends with false.
    discard(ramp);
    settle(overtaken, false);
}

void Driver::reset_speed() { set_speed(last_speed); }

double Driver::get_speed() const { return time_scaler.get_scale_user(); }

bool Driver::is_paused() const { return get_speed() < paused_below; }

bool Driver::is_running() const { return running; }

double Driver::get_total_motion_time() const { return total_motion_time; }

void Driver::set_tcp_velocity_constraint(std::optional<double> max_tcp_velocity) {
    if (!max_tcp_velocity) {
        time_scaler.set_tcp_velocity_constraint(std::nullopt);
        return;
    }
    // The robot's first member that is an arm (an arm on a linear axis, say), and where its joints
    // start within the robot's.
    std::shared_ptr<RobotArm> arm;
    std::size_t arm_offset = 0;
    for (auto member = robot->get_next_robot(nullptr); member; member = robot->get_next_robot(member)) {
        arm = std::dynamic_pointer_cast<RobotArm>(member);
        if (arm) {
            break;
        }
        arm_offset += member->get_degrees_of_freedom();
    }
    if (!arm) {
        // Without an arm the TCP speed cannot be computed: keep whatever limit there was.
        log::log_<log::Level::Error>("driver", "The robot has no arm to limit the TCP velocity of.");
        return;
    }
    time_scaler.set_tcp_velocity_constraint(
        TcpVelocityConstraint {arm, *max_tcp_velocity, true, arm_offset, offset, degrees_of_freedom});
}

std::shared_future<bool> Driver::pause_async() {
    std::promise<bool> answer;
    const auto future = answer.get_future().share();
    std::promise<bool> ramp;
    auto ramp_future = ramp.get_future().share();
    std::optional<bool> at_once;
    std::optional<PendingPause> earlier;
    {
        std::lock_guard lock {pause_mutex};
        if (is_paused()) {
            at_once = true;
        } else if (pausing) {
            at_once = false;
        } else if (!running) {
            time_scaler.set_scale_user(0.0);
            at_once = true;
        } else if (!time_scaler.move_scale_user_linearly_to(0.0, pausing_duration, ramp)) {
            // No ramp starts for a negative duration or a speed already at zero: such a pause ends
            // at once and leaves the motion free to pause later.
            at_once = false;
        } else {
            pausing.exchange(true);
            earlier = take_pause();
            pending_pause.emplace(PendingPause {std::move(answer), std::move(ramp_future)});
            pause_pending.store(true);
        }
    }
    discard(ramp);
    settle(earlier, false);
    if (at_once) {
        answer.set_value(*at_once);
    }
    return future;
}

bool Driver::pause() {
    const auto future = pause_async();
    if (!future.valid()) {
        throw std::future_error(std::future_errc::no_state);
    }
    return future.get();
}

std::optional<Driver::PendingPause> Driver::take_pause() {
    pause_pending.store(false);
    return std::exchange(pending_pause, std::nullopt);
}

void Driver::settle(std::optional<PendingPause>& pause, bool fallback) {
    if (!pause) {
        return;
    }
    auto& [promise, ramp] = *pause;
    if (ramp.valid() && ramp.wait_for(std::chrono::seconds {0}) == std::future_status::ready) {
        try {
            promise.set_value(ramp.get());
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    } else {
        promise.set_value(fallback);
    }
    pause.reset();
}

void Driver::settle_pause(bool fallback) {
    std::optional<PendingPause> pause;
    {
        std::lock_guard lock {pause_mutex};
        pause = take_pause();
    }
    settle(pause, fallback);
}

void Driver::poll_pause() {
    if (!pause_pending.load()) {
        return;
    }
    std::optional<PendingPause> ended;
    {
        // Never waits: a caller holding the lock is settling the pause, or the next period looks again.
        std::unique_lock lock {pause_mutex, std::try_to_lock};
        if (!lock.owns_lock() || !pending_pause || !pending_pause->ramp.valid() ||
            pending_pause->ramp.wait_for(std::chrono::seconds {0}) != std::future_status::ready) {
            return;
        }
        ended = take_pause();
    }
    settle(ended, false);
}

}  // namespace ostrel::drivers
