#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "arvenn/arvenn_driver.hpp"
#include "arvenn/fresh_records.hpp"
#include "arvenn/stream_probe.hpp"
#include "controller/flat_interface.hpp"
#include "controller/ndk_handler_udp.hpp"
#include "arvenn/joint_mapping.hpp"
#include "arvenn/resumed_sleep.hpp"
#include "arvenn/time_slice.hpp"
#include "controller/realtime_records.hpp"
#include "driver/log.hpp"
#include "driver/text.hpp"

namespace ostrel::drivers {

namespace {

using Joints = std::array<float, arvenn::controller_joints>;

constexpr double goal_tolerance = 0.001;  // rad

// The record is packed: its arrays are copied out rather than referenced.
Joints joints_of(const float (&field)[arvenn::controller_joints]) {
    Joints values;
    std::memcpy(values.data(), field, sizeof(values));
    return values;
}

bool is_safety_stop(int robot_state) {
    return robot_state == 3 || robot_state == 5 || robot_state == 9 || robot_state == 10;
}

// Before the servos report on: the start of real-time control is sent again at this interval
// until the controller acknowledges it or sends a record; a stream not up within the bound is lost
// as a closed channel is (the channel itself closes after a second of silence from the start).
// Servos that do not report on within their bound of the stream coming up end the stream.
constexpr std::chrono::milliseconds start_resend_interval {100};
constexpr std::chrono::milliseconds stream_up_bound {2000};
constexpr std::chrono::milliseconds servos_on_bound {5000};

std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

// Where an allocation just failed the line may be lost, never the thread.
void report(const char* what, std::exception_ptr failure) noexcept {
    try {
        log::log_<log::Level::Error>("driver", what + describe(failure));
    } catch (...) {
    }
}

void at_step(const std::atomic<StreamProbe*>& probe, StreamStep step) {
    if (auto* hook = probe.load(std::memory_order_acquire)) {
        hook->at(step);
    }
}

}  // namespace

void ArvennDriver::send_zero_speed() {
    const Joints zero {};
    _speedj_rt(handles->rt, zero.data(), zero.data(), static_cast<float>(15 * delta_time));
}


void ArvennDriver::streaming_thread() {
    try {
        stream();
    } catch (...) {
        // Nothing may leave the thread. What failed out here (an allocation, a lock) leaves the
        // stream in no known state: it ends, and the command waiting learns it.
        report("The streaming thread ended on an error: ", std::current_exception());
        end_stream(Result::Error);
    }
    shut_down_streaming();
}

void ArvennDriver::stream() {
    at_step(stream_probe, StreamStep::StartUp);
    // Without a real-time policy, a busy machine would hold each wake-up back for the rest of
    // another thread's slice; a cycle's work fits well within this one. Refused or unknown to the
    // kernel, the stream runs as any thread does.
    request_time_slice(std::chrono::microseconds {100});
    auto* rt = handles->rt;
    stream_end_result = Result::ErrorTrajectoryAborted;

    const auto t0 = std::chrono::steady_clock::now();
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::microseconds(static_cast<long long>(delta_time * 1e6)));

    _set_rt_control_input(rt, "v1.0", static_cast<float>(delta_time), 2147483647);
    _set_rt_control_output(rt, "v1.0", static_cast<float>(delta_time), 1);
    sleep_resuming(std::chrono::milliseconds(100));
    // What the handle holds now may tell of an emergency stop or of servos that were on before:
    // nothing is judged on it.
    FreshRecords since_start;
    since_start.start(*_read_data_rt(rt));
    _start_rt_control(rt);
    const auto started = std::chrono::steady_clock::now();
    auto last_start_sent = started;
    std::optional<std::chrono::steady_clock::time_point> up_since;
    log::log_<log::Level::Debug>("driver", "Start streaming thread.");

    enum class Phase { ServosOff, Streaming, Lost };
    Phase phase = Phase::ServosOff;
    std::uint64_t cycle = 0;
    while (keep_streaming.load()) {
        const ArvennLink::_RT_OUTPUT_SAMPLE record = *_read_data_rt(rt);
        if (phase == Phase::ServosOff) {
            at_step(stream_probe, StreamStep::ServosOff);
            const auto now = std::chrono::steady_clock::now();
            const bool acknowledged = rt->IsRTStartAcknowledged();
            const bool arrived_since_start = since_start.arrived(record, acknowledged, now);
            if (arrived_since_start && record.control_mode != 0) {
                // This very cycle goes on as a streaming cycle.
                phase = Phase::Streaming;
                continue;
            }
            if (!up_since && (acknowledged || arrived_since_start)) {
                up_since = now;
            }
            if (!_is_rt_connected(rt) || (!up_since && now - started >= stream_up_bound)) {
                // A start that never got through leaves the channel silent, and the channel closes
                // itself: nothing sent from now on arrives, as when it closes in a motion.
                log::log_<log::Level::Error>("driver", _is_rt_connected(rt)
                                                           ? "The controller did not start the real-time stream."
                                                           : "Lost the real-time connection to the robot.");
                phase = Phase::Lost;
                continue;
            }
            if (up_since && now - *up_since >= servos_on_bound) {
                log::log_<log::Level::Error>("driver", "The servos did not report on; enable the robot again.");
                end_stream(Result::ErrorControllerEnableMotors);
                continue;
            }
            if (!acknowledged && now - last_start_sent >= start_resend_interval) {
                // The start or its acknowledgement was lost; the controller answers a repeated
                // start as the first.
                rt->ResendStartRTControlCommand();
                last_start_sent = now;
            }
            send_zero_speed();
            // Checked first: building the line would allocate in every cycle.
            if (log::level.load(std::memory_order_relaxed) == log::Level::Debug) {
                log::log_<log::Level::Debug>(
                    "driver", "Control mode indicates that servos are off. Skip cycle for running motions...");
            }
        } else if (phase == Phase::Lost) {
            stream_lost_cycle();
        } else {
            int state;
            std::uint64_t seen;
            std::optional<std::promise<Result>> not_loaded;
            {
                std::lock_guard lock(promise_mutex);
                state = command_state.load();
                seen = generation.load();
                if (state == 1) {
                    at_step(stream_probe, StreamStep::TakeOver);
                    not_loaded = take_over();
                }
            }
            if (not_loaded) {
                not_loaded->set_value(Result::ErrorTrajectoryDidNotUpdate);
            }
            try {
                if (state == 2) {
                    stream_stop_cycle(seen);
                } else if (state == 1) {
                    stream_running_cycle(seen, record);
                } else {
                    send_zero_speed();
                }
            } catch (...) {
                // Whatever fails in a cycle (the motion library, a hook) ends the motion, not the thread.
                report("A motion ended on an error: ", std::current_exception());
                if (state == 1) {
                    try {
                        end_motion(Result::Error, seen, [&] {
                            _stop(handles->tcp, 1);
                            on_motion_did_finish();
                        });
                    } catch (...) {
                        report("Could not end the motion: ", std::current_exception());
                    }
                }
            }
        }

        ++cycle;
        const auto deadline = t0 + cycle * period;
        if (std::chrono::steady_clock::now() < deadline) {
            sleep_until_resuming(deadline);
        }
    }
}

void ArvennDriver::stream_lost_cycle() {
    int state;
    std::uint64_t seen;
    {
        std::lock_guard lock(promise_mutex);
        state = command_state.load();
        seen = generation.load();
    }
    if (state != 0) {
        // Nothing moved the arm on this stream: there is no motion to stop.
        end_motion(Result::ErrorControllerConnection, seen, [&] { on_motion_did_finish(); });
    }
}

void ArvennDriver::end_stream(const Result& result) {
    keep_streaming.store(false);
    stream_end_result = result;
}

// Callers hold promise_mutex; the command state is 1.
std::optional<std::promise<Result>> ArvennDriver::take_over() {
    std::optional<std::promise<Result>> refused;
    const double reached = time_scaler.get_time();
    const bool due = replacement_ready && (!handover.from_playback || reached + handover_tolerance >= handover.at);
    if (due) {
        // Vectors swap without allocating, and the trajectory that was played is freed later by
        // the caller that installs the next one.
        replacement_ready = false;
        std::swap(trajectory, replacement);
        // Playback has gone past the reserved time by part of a period: the new trajectory starts
        // as far in, so that this cycle's step is the motion's own, not a shorter one.
        const double overshoot = handover.from_playback && reached > handover.at ? reached - handover.at : 0.0;
        if (time_scaler.set_trajectory(&trajectory, overshoot)) {
            running.store(true);
            // A new time axis: reservations on the old one no longer hold.
            playing = true;
            ++play_epoch;
            return std::nullopt;
        }
        // Checked by the caller already; the playback keeps what it had.
        std::swap(trajectory, replacement);
        refused = take_pending();
    }
    // Resumed: the loaded trajectory plays on.
    set_playing(true);
    return refused;
}

// Callers hold promise_mutex.
void ArvennDriver::set_playing(bool now_playing) {
    if (playing != now_playing) {
        playing = now_playing;
        ++play_epoch;
    }
}

void ArvennDriver::shut_down_streaming() {
    try {
        _stop_rt_control(handles->rt);
    } catch (...) {
        report("Could not stop real-time control: ", std::current_exception());
    }
    // Tried again once: a lock refused for a moment must not leave a command waiting for ever.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            settle_stream();
            break;
        } catch (...) {
            report("Could not settle the stream's command: ", std::current_exception());
        }
    }
    try {
        log::log_<log::Level::Debug>("driver", "Streaming thread finished.");
    } catch (...) {
    }
}

void ArvennDriver::settle_stream() {
    at_step(stream_probe, StreamStep::ShutDown);
    std::optional<std::promise<Result>> pending;
    {
        std::lock_guard lock(promise_mutex);
        accepting = false;
        replacement_ready = false;
        set_playing(false);
        if (promise_pending) {
            pending.emplace(std::move(command_promise));
            promise_pending = false;
        }
    }
    // A motion stopped from outside (disable, disconnect, another enable) still gets its result.
    if (running.load()) {
        try {
            on_motion_did_finish();
        } catch (...) {
            report("Could not end the motion: ", std::current_exception());
        }
    }
    if (pending) {
        pending->set_value(stream_end_result);
    }
}

ArvennDriver::Detached ArvennDriver::detach_promise(std::uint64_t generation_seen, bool whatever_is_installed) {
    Detached detached {true, std::nullopt};
    std::lock_guard lock(promise_mutex);
    if (!whatever_is_installed && generation.load() != generation_seen) {
        detached.current = false;
        return detached;
    }
    // The motion ends here: a command installed from now on starts from where the robot is,
    // not from a playback that goes no further.
    set_playing(false);
    if (promise_pending) {
        detached.promise.emplace(std::move(command_promise));
        promise_pending = false;
    }
    return detached;
}

void ArvennDriver::finish_state(int next_state, std::uint64_t generation_seen, bool keep_replacement) {
    std::lock_guard lock(promise_mutex);
    if (generation.load() == generation_seen) {
        command_state.store(next_state);
        if (!keep_replacement) {
            // Its command received this ending.
            replacement_ready = false;
        }
    } else if (command_state.load() == 1) {
        // A command installed while this motion ended keeps the driver running.
        running.store(true);
    }
}

template <typename Actions>
bool ArvennDriver::end_motion(const Result& result, std::uint64_t generation_seen, Actions&& actions,
                              bool keep_replacement) {
    Detached detached = detach_promise(generation_seen, false);
    if (!detached.current) {
        // A newer command took over during this cycle; the next cycle serves it.
        return false;
    }
    try {
        actions();
    } catch (...) {
        finish_state(0, generation_seen);
        if (detached.promise) {
            detached.promise->set_value(result);
        }
        throw;
    }
    finish_state(0, generation_seen, keep_replacement);
    if (detached.promise) {
        detached.promise->set_value(result);
    }
    return true;
}

void ArvennDriver::end_forced(const Result& result) {
    // The thread ends after this cycle: whichever command is installed gets the result.
    end_stream(result);
    Detached detached = detach_promise(0, true);
    on_motion_did_finish();
    if (detached.promise) {
        detached.promise->set_value(result);
    }
}

void ArvennDriver::stream_stop_cycle(std::uint64_t generation_seen) {
    end_motion(Result::Success, generation_seen, [&] {
        on_motion_did_finish();
        _stop(handles->tcp, 2);
    });
}

void ArvennDriver::store_measured(const float* position, const float* velocity) {
    for (std::size_t joint = 0; joint < degrees_of_freedom; ++joint) {
        const std::size_t source = arvenn::controller_joint(degrees_of_freedom, joint);
        std::atomic_ref<double>(current_state.position[joint]).store(arvenn::to_radians(position[source]),
                                                                    std::memory_order_relaxed);
        std::atomic_ref<double>(current_state.velocity[joint]).store(arvenn::to_radians(velocity[source]),
                                                                    std::memory_order_relaxed);
    }
}

void ArvennDriver::log_measured_position() const {
    const auto step = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    std::cout << "[ostrel.driver.log_motion] step=" << step << " | measured_position=[" << join(measured_position, 6)
              << "]\n"
              << std::flush;
}

void ArvennDriver::stream_running_cycle(std::uint64_t generation_seen, const ArvennLink::_RT_OUTPUT_SAMPLE& record) {
    auto* tcp = handles->tcp;
    const int robot_state = record.robot_state;
    if (robot_state == 6) {
        log::log_<log::Level::Info>("driver", "Emergency stop activated.");
        end_forced(Result::ErrorControllerEStopActive);
        return;
    }
    if (is_safety_stop(robot_state)) {
        log::log_<log::Level::Info>("driver",
                                    "State safe stop or safe off activated: " + std::to_string(robot_state) + ".");
        end_forced(Result::ErrorControllerSafetyViolation);
        return;
    }
    if (!_is_rt_connected(handles->rt)) {
        // The channel closed itself: the record is frozen and nothing sent arrives, so the motion
        // could never end on its own.
        end_motion(Result::ErrorControllerConnection, generation_seen, [&] {
            on_motion_did_finish();
            _stop(tcp, 1);
            log::log_<log::Level::Error>("driver", "Lost the real-time connection to the robot.");
        });
        return;
    }

    const Joints position = joints_of(record.actual_joint_position);
    const Joints velocity = joints_of(record.actual_joint_velocity);
    const Joints target = joints_of(record.target_joint_position);
    for (std::size_t joint = 0; joint < degrees_of_freedom; ++joint) {
        const std::size_t source = arvenn::controller_joint(degrees_of_freedom, joint);
        measured_position[joint] = arvenn::to_radians(position[source]);
        measured_velocity[joint] = arvenn::to_radians(velocity[source]);
        target_position[joint] = arvenn::to_radians(target[source]);
    }
    store_measured(position.data(), velocity.data());

    desired.time = 0.0;
    desired.position.clear();
    desired.velocity.clear();
    desired.acceleration.clear();
    const int code = time_scaler.next(desired);
    slice_state_offset(desired);
    if (desired.position.size() < degrees_of_freedom || desired.velocity.size() < degrees_of_freedom ||
        desired.acceleration.size() < degrees_of_freedom) {
        end_motion(Result::Error, generation_seen, [&] {
            on_motion_did_finish();
            log::log_<log::Level::Error>("driver", "There is no trajectory state to send to the robot.");
        });
        return;
    }

    if (code != 0 && are_positions_within(measured_position, desired.position, goal_tolerance)) {
        // Held by a pause, the motion goes on at resume: a trajectory due to take over still does.
        end_motion(Result::Success, generation_seen, [&] { on_motion_did_finish(); },
                   code == TimeScaler::UserScaleZero);
        return;
    }

    on_desired_state(desired.position, desired.velocity);

    Joints positions {};
    Joints velocities {};
    Joints accelerations {};
    for (std::size_t joint = 0; joint < degrees_of_freedom; ++joint) {
        const std::size_t target_joint = arvenn::controller_joint(degrees_of_freedom, joint);
        positions[target_joint] = arvenn::to_degrees(desired.position[joint]);
        velocities[target_joint] = arvenn::to_degrees(desired.velocity[joint]);
        accelerations[target_joint] = arvenn::to_degrees(desired.acceleration[joint]);
    }
    if (!_servoj_rt(handles->rt, positions.data(), velocities.data(), accelerations.data(),
                    static_cast<float>(15 * delta_time))) {
        end_motion(Result::ErrorController, generation_seen, [&] {
            on_motion_did_finish();
            _stop(tcp, 1);
            log::log_<log::Level::Info>("driver", "Failed to send servo command to robot.");
        });
        return;
    }

    if (log_motions) {
        log_measured_position();
    }

    const double threshold = path_deviation_error_threshold.load();
    if (monitor_path_deviation.load() && !are_positions_within(measured_position, target_position, threshold)) {
        const bool ended = end_motion(Result::Error, generation_seen, [&] {
            _stop(tcp, 1);
            on_motion_did_finish();
        });
        if (!ended) {
            return;
        }
        char formatted[64];
        std::snprintf(formatted, sizeof(formatted), "%f", threshold);
        log::log_<log::Level::Warn>("driver", "Position deviation of current and desired state exceed safety threshold of " +
                                                  std::string(formatted) + " [rad].");
        log::log_<log::Level::Debug>("driver", "current: " + join(measured_position, 4) +
                                                   " desired: " + join(target_position, 4));
    }
}

}  // namespace ostrel::drivers
