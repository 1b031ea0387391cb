/*
 * Holds the behaviour a robot driver starts from: choosing the robot, finding its joint offset and
 * setting up the studio link. The blocking motion calls start their async counterparts and wait
 * for the result, while enable_async and disable_async do the reverse and run the blocking call on
 * a thread of its own. The connection and I/O calls here report false or no value, and enable and
 * disable simply succeed.
 */
#include "driver/driver.hpp"

#include <cctype>
#include <cstdlib>
#include <future>

#include <pthread.h>

#include <ostrel/error.hpp>
#include <ostrel/version.hpp>

#include "driver/log.hpp"

namespace ostrel::drivers {

namespace {

// An unset variable arrives as null and counts as off, as does other text such as "1" or "yes".
bool is_on(const char* value) {
    if (value == nullptr) {
        return false;
    }
    const std::string text {value};
    return log::equals_ignore_case(text, "on") || log::equals_ignore_case(text, "true");
}

template <class T>
T wait_for(const std::shared_future<T>& future) {
    // Calling get() on a future without shared state is undefined, so that case is turned into an
    // exception. An exception stored by the motion is rethrown to the caller by get().
    if (!future.valid()) {
        throw std::future_error(std::future_errc::no_state);
    }
    return future.get();
}

}  // namespace

// An explicitly given robot wins and is not looked up in the environment. Without one, the
// environment must hold exactly one robot; none or several throw.
std::shared_ptr<Robot> get_robot(const std::shared_ptr<Planner>& planner, const std::shared_ptr<Robot>& robot) {
    if (!planner || !planner->environment) {
        throw OstrelError("driver", "A planner and environment are required to instantiate the driver.");
    }
    if (robot) {
        return robot;
    }
    const auto robots = planner->environment->get_robots();
    if (robots.size() == 1) {
        return robots.front();
    }
    throw OstrelError("driver", "Please specify the exact robot to drive, as they are '" +
                                    std::to_string(robots.size()) + "' in the environment.");
}

// Gives the index of the robot's first joint within the top-level robot that contains it. A
// top-level robot gets 0; in a group whose members have 6 and 7 joints, the second gets 6. A robot
// that is not found also gets 0. The planner and its environment must not be null.
std::size_t calculate_offset(const std::shared_ptr<Planner>& planner, const std::shared_ptr<Robot>& robot) {
    for (const auto& candidate : planner->environment->get_robots()) {
        if (candidate == robot) {
            return 0;
        }
        std::size_t sum = 0;
        // Passing null asks for the first member, and a null result ends the walk.
        for (auto member = candidate->get_next_robot(nullptr); member; member = candidate->get_next_robot(member)) {
            if (member == robot) {
                return sum;
            }
            sum += member->get_degrees_of_freedom();
        }
    }
    return 0;
}

// The robot's own control rate takes precedence over the planner's step: a rate of 500 gives
// 0.002.
double find_delta_time(const std::shared_ptr<Planner>& planner, const std::shared_ptr<Robot>& robot) {
    if (robot && robot->control_rate) {
        return 1.0 / *robot->control_rate;
    }
    return planner->delta_time;
}

// The robot is looked up through the member `planner`, as the parameter has been moved from by
// then. Members initialise in the order the class declares them, so planner must come before
// robot, and robot before degrees_of_freedom.
Driver::Driver(std::shared_ptr<Planner> planner_, std::shared_ptr<Robot> robot_, const std::string& host_, int port_,
               double delta_time_, bool sync_with_studio_)
    : offset {0},
      requested_robot {robot_},
      time_scaler {delta_time_},
      sync_with_studio {sync_with_studio_},
      planner {std::move(planner_)},
      robot {get_robot(planner, robot_)},
      host {host_},
      port {port_},
      degrees_of_freedom {robot->get_degrees_of_freedom()},
      delta_time {delta_time_},
      log_motions {is_on(std::getenv("OSTREL_LOG_MOTIONS"))} {
    // Refuses 1.0 and lower; 1.1 and 2.0 pass.
    if (version_number.major < 1 || (version_number.major == 1 && version_number.minor < 1)) {
        const VersionNumber required {1, 1, 0};
        throw OstrelError("driver", "The driver requires a minimum version '" + required.to_string() +
                                        "' of the motion library.");
    }
    log::level = log::get_default_level();
    // Needs the planner and environment that get_robot has checked during initialisation.
    offset = calculate_offset(planner, robot);
    studio_link = std::make_shared<StudioLink>();
    // A plain back pointer: the shared link does not keep the driver alive.
    studio_link->driver = this;
}

// The studio side is detached and its thread stopped before pause_mutex is taken, so neither step
// runs with the lock held.
Driver::~Driver() {
    detach_studio();
    stop_studio_sync_thread();
    std::lock_guard lock {pause_mutex};
    settle_pause(false);
}

bool Driver::reconnect() { return false; }

bool Driver::disconnect() { return false; }

bool Driver::is_connected() const { return connected; }

Result Driver::enable() { return Result::Success; }

std::shared_future<Result> Driver::enable_async() {
    // The task uses this driver, which must outlive it. A future from std::async waits in its last
    // owner's destructor, so dropping the result makes the call block until enable() is done.
    return std::async(std::launch::async, [this] {
               pthread_setname_np(pthread_self(), "pelorn-enable");
               return enable();
           })
        .share();
}

Result Driver::disable() { return Result::Success; }

std::shared_future<Result> Driver::disable_async() {
    return std::async(std::launch::async, [this] {
               // Linux refuses thread names longer than 15 characters; this one has 14.
               pthread_setname_np(pthread_self(), "pelorn-disable");
               return disable();
           })
        .share();
}

std::vector<double> Driver::get_current_joint_position() { return current_state.position; }

Result Driver::run(const Trajectory& trajectory_) { return wait_for(run_async(trajectory_)); }

Result Driver::move_to(const TargetPoint& goal, bool ignore_collisions) {
    return wait_for(move_to_async(goal, ignore_collisions));
}

Result Driver::move_along(const std::string& name, const std::optional<TargetPoint>& goal, bool ignore_collisions) {
    return wait_for(move_along_async(name, goal, ignore_collisions));
}

Result Driver::blend_into(const Trajectory& trajectory_, double duration) {
    return wait_for(blend_into_async(trajectory_, duration));
}

Result Driver::stop(bool fast_stop) { return wait_for(stop_async(fast_stop)); }

Result Driver::resume() { return wait_for(resume_async()); }

// No value means there is no reading, which a caller can tell apart from an input that reads 0.
std::optional<int> Driver::get_digital_input(const std::string&) { return std::nullopt; }

bool Driver::set_digital_output(const std::string&, int) { return false; }

std::optional<double> Driver::get_analog_input(const std::string&) { return std::nullopt; }

bool Driver::set_analog_output(const std::string&, double) { return false; }

}  // namespace ostrel::drivers
