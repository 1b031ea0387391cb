#include <chrono>

#include <pthread.h>

#include "arvenn/arvenn_driver.hpp"
#include "controller/flat_interface.hpp"
#include "controller/ndk_handler.hpp"
#include "arvenn/resumed_sleep.hpp"
#include "driver/log.hpp"
#include "driver/realtime.hpp"
#include "driver/thread_join.hpp"

namespace ostrel::drivers {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// As long as the servos may take to come on.
constexpr milliseconds first_reports_bound {5000};
constexpr milliseconds first_reports_poll {10};

bool await_first_reports(const ArvennLink::CNDKHandler& tcp) {
    const auto start = steady_clock::now();
    while (!tcp.PositionReported() || !tcp.RobotStateReported()) {
        if (!tcp.Linked() || steady_clock::now() - start > first_reports_bound) {
            return false;
        }
        sleep_resuming(first_reports_poll);
    }
    return true;
}

}  // namespace

void ArvennDriver::stop_stream_thread() {
    if (stream_thread && stream_thread->joinable()) {
        keep_streaming.store(false);
        join_thread(*stream_thread);
    }
}

Result ArvennDriver::enable() {
    // Servos on with a channel down would stream nowhere: both must be up, not only exist.
    const auto link = handles.take();
    if (!link || !connected.load() || !_is_rt_connected(link->rt)) {
        return Result::ErrorControllerConnection;
    }
    auto* tcp = link->tcp;
    // Until the controller has reported the robot's position and state on this connection, the
    // handle holds zeros and a reset state: a motion would be planned from a place the arm is not.
    if (!await_first_reports(*tcp)) {
        return Result::ErrorControllerConnection;
    }

    const int state = _get_robot_state(tcp);
    if (state != 1 && state != 2) {
        if (!_ManageAccessControl(tcp, 0)) {
            return Result::ErrorController;
        }
        sleep_resuming(milliseconds(100));
        if (!_set_robot_control(tcp, 3)) {
            return Result::ErrorControllerEnableMotors;
        }
        const auto start = steady_clock::now();
        while (_get_robot_state(tcp) != 1) {
            if (steady_clock::now() - start > std::chrono::nanoseconds(5'000'000'000)) {
                return Result::ErrorControllerEnableMotors;
            }
            sleep_resuming(milliseconds(100));
        }
    }

    stop_stream_thread();

    _set_robot_mode(tcp, 1);
    _set_safety_mode(tcp, 1, 1);
    _set_robot_system(tcp, 0);
    sleep_resuming(milliseconds(500));

    const auto start = steady_clock::now();
    while (_get_robot_mode(tcp) != 1) {
        if (steady_clock::now() - start > std::chrono::nanoseconds(1'000'000'000)) {
            return Result::ErrorControllerNotInAutoMode;
        }
        sleep_resuming(milliseconds(20));
    }

    // The command state is reset here rather than on the new thread, so that a command given
    // right after enable returns cannot be wiped out by the thread's start.
    {
        std::lock_guard lock(promise_mutex);
        running.store(false);
        command_state.store(0);
        accepting = true;
    }
    keep_streaming.store(true);
    try {
        stream_thread = std::make_unique<std::thread>(&ArvennDriver::streaming_thread, this);
    } catch (...) {
        keep_streaming.store(false);
        std::lock_guard lock(promise_mutex);
        accepting = false;
        throw;
    }

    // Named from here rather than by the thread itself, so that it carries its name once enable returns.
    pthread_setname_np(stream_thread->native_handle(), "pelorn-stream");
    if (!set_thread_priority(*stream_thread)) {
        log::log_<log::Level::Error>("driver",
                                     "Could not set real-time priority for streaming thread. Make sure to run on a "
                                     "real-time kernel with appropriate cap_sys_nice permissions.");
    }
    log::log_<log::Level::Debug>("driver", "Enabled robot successfully.");
    return Result::Success;
}

Result ArvennDriver::disable() {
    stop_stream_thread();
    if (const auto link = handles.take()) {
        auto* tcp = link->tcp;
        _set_safety_mode(tcp, 1, 2);
        _servo_off(tcp, 0);
        _ManageAccessControl(tcp, 0);
    }
    return Result::Success;
}

}  // namespace ostrel::drivers
