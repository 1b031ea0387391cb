#include <chrono>
#include <future>
#include <limits>

#include "driver/driver.hpp"
#include "driver/log.hpp"

namespace ostrel::drivers {

namespace {

// Below this the speed counts as paused.
constexpr double paused_below = std::numeric_limits<double>::epsilon();

std::shared_future<bool> ready(bool value) {
    std::promise<bool> promise;
    promise.set_value(value);
    return promise.get_future().share();
}

}  // namespace

void Driver::set_speed(double speed) {
    std::lock_guard lock {pause_mutex};
    apply_speed(speed);
}

void Driver::apply_speed(double speed) {
    last_speed = speed;
    time_scaler.stop_scale_user_movement();
    time_scaler.set_scale_user(speed);
    // A pause whose ramp was stopped here would otherwise never complete.
    settle_pause(false);
}

void Driver::set_speed(double speed, double duration) {
    if (!running) {
        set_speed(speed);
        return;
    }
    std::lock_guard lock {pause_mutex};
    last_speed = speed;
    time_scaler.move_scale_user_linearly_to(speed, duration);
    // A new ramp breaks the pause's promise, which the waiter sees as such; a ramp that did not
    // start switched the pause ramp off, and the pause then ends with false.
    settle_pause(false);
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
    std::lock_guard lock {pause_mutex};
    if (is_paused()) {
        return ready(true);
    }
    if (pausing) {
        return ready(false);
    }
    if (!running) {
        time_scaler.set_scale_user(0.0);
        return ready(true);
    }
    auto ramp = time_scaler.move_scale_user_linearly_to_and_watch(0.0, pausing_duration);
    // No ramp starts for a negative duration or a speed already at zero: such a pause ends at once
    // and leaves the motion free to pause later.
    if (!ramp.valid()) {
        return ready(false);
    }
    pausing.exchange(true);
    settle_pause(false);
    pause_ramp_future = std::move(ramp);
    pause_promise.emplace();
    return pause_promise->get_future().share();
}

bool Driver::pause() {
    const auto future = pause_async();
    if (!future.valid()) {
        throw std::future_error(std::future_errc::no_state);
    }
    return future.get();
}

void Driver::settle_pause(bool fallback) {
    if (!pause_promise) {
        return;
    }
    if (pause_ramp_future.valid() &&
        pause_ramp_future.wait_for(std::chrono::seconds {0}) == std::future_status::ready) {
        try {
            pause_promise->set_value(pause_ramp_future.get());
        } catch (...) {
            pause_promise->set_exception(std::current_exception());
        }
    } else {
        pause_promise->set_value(fallback);
    }
    pause_promise.reset();
    pause_ramp_future = {};
}

void Driver::poll_pause() {
    std::unique_lock lock {pause_mutex, std::try_to_lock};
    if (!lock.owns_lock() || !pause_promise || !pause_ramp_future.valid()) {
        return;
    }
    if (pause_ramp_future.wait_for(std::chrono::seconds {0}) == std::future_status::ready) {
        settle_pause(false);
    }
}

}  // namespace ostrel::drivers
