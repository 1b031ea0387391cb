#include "arvenn/arvenn_driver.hpp"

#include <chrono>
#include <string>

#include "controller/flat_interface.hpp"
#include "arvenn/joint_mapping.hpp"
#include "arvenn/resumed_sleep.hpp"
#include "driver/log.hpp"

namespace ostrel::drivers {

namespace {

constexpr unsigned command_port = 12345;
constexpr unsigned realtime_port = 12347;

// The controller's set-point arrays hold six joints; a longer robot could not be driven.
std::shared_ptr<Robot> checked_robot(std::shared_ptr<Robot> robot) {
    // A null pointer passes; six joints are accepted, seven throw.
    if (robot && robot->get_degrees_of_freedom() > arvenn::controller_joints) {
        throw OstrelError("driver", "The Arvenn controller drives at most 6 joints, but the robot has '" +
                                        std::to_string(robot->get_degrees_of_freedom()) + "'.");
    }
    return robot;
}

}  // namespace

ArvennDriver::ArvennDriver(std::shared_ptr<Planner> planner, std::shared_ptr<Robot> robot, const std::string& host,
                           bool sync_with_studio, bool auto_connect)
    : Driver(std::move(planner), std::move(robot), host, -1, 0.004, sync_with_studio),
      target_position(degrees_of_freedom, 0.0) {
    // The constructor's argument has been moved into the base class by now, so the member is
    // checked.
    checked_robot(this->robot);
    current_state.position.resize(degrees_of_freedom, 0.0);
    current_state.velocity.resize(degrees_of_freedom, 0.0);
    current_state.acceleration.resize(degrees_of_freedom, 0.0);
    measured_position.resize(degrees_of_freedom, 0.0);
    measured_velocity.resize(degrees_of_freedom, 0.0);
    // Reserved rather than resized: each running cycle clears these vectors and has them filled
    // again, and clear keeps the capacity.
    desired.position.reserve(degrees_of_freedom);
    desired.velocity.reserve(degrees_of_freedom);
    desired.acceleration.reserve(degrees_of_freedom);

    if (auto_connect && !reconnect()) {
        // The handles that reconnect made go with the members.
        throw OstrelError("driver", "Could not connect to the robot.");
    }
}

ArvennDriver::ArvennDriver(std::shared_ptr<Planner> planner, const std::string& host, bool sync_with_studio,
                           bool auto_connect)
    : ArvennDriver(std::move(planner), std::shared_ptr<Robot> {}, host, sync_with_studio, auto_connect) {}

ArvennDriver::~ArvennDriver() {
    detach_studio();
    // Joins the streaming thread, which uses this object; destroying a std::thread that is still
    // joinable would terminate the program.
    ArvennDriver::disconnect();
}

bool ArvennDriver::reconnect() {
    // A streaming thread reads the handles: it ends before they go, whatever the flag says.
    // A reader on another thread may still hold them; the last of its references frees them.
    if (connected.load() || (stream_thread && stream_thread->joinable())) {
        disconnect();
        handles.reset();
    }

    // An older pair (from a failed attempt or an earlier connection) goes once the new one is in.
    handles.exchange(ArvennLink::CRobotLinkEx::create()).reset();
    const auto link = handles.take();

    if (!_open_connection(link->tcp, host.c_str(), command_port)) {
        return false;
    }
    if (!_connect_rt_control(link->rt, host.c_str(), realtime_port)) {
        return false;
    }
    if (!studio_reconnect()) {
        log::log_<log::Level::Warn>("driver", "Could not connect to Studio.");
    }

    _manage_access_control(link->tcp, 0);
    sleep_resuming(std::chrono::milliseconds(500));
    _manage_access_control(link->tcp, 2);
    sleep_resuming(std::chrono::milliseconds(500));

    get_current_state();
    connected.store(true);
    return true;
}

bool ArvennDriver::disconnect() {
    disable();
    stop_stream_thread();
    if (const auto link = handles.take()) {
        _disconnect_rt_control(link->rt);
        _close_connection(link->tcp);
    }
    connected.store(false);
    return true;
}

}  // namespace ostrel::drivers
