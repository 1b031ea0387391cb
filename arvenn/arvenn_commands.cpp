#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "arvenn/arvenn_driver.hpp"
#include "driver/log.hpp"

namespace ostrel::drivers {

namespace {

// Reservations that come too late are tried again with twice the lead, then from the played
// trajectory's end, which playback cannot pass; only a motion that keeps starting and ending
// exhausts them all.
constexpr int handover_attempts_before_the_end = 5;
constexpr int handover_attempts = 8;

std::shared_future<Result> ready(const Result& result) {
    std::promise<Result> promise;
    promise.set_value(result);
    return promise.get_future().share();
}

}  // namespace

std::shared_future<Result> ArvennDriver::run_async(const Trajectory& trajectory) {
    return run_command_async(TrajectoryCommand {trajectory});
}

std::shared_future<Result> ArvennDriver::move_to_async(const TargetPoint& goal, bool ignore_collisions) {
    return run_command_async(PointCommand {goal, ignore_collisions});
}

std::shared_future<Result> ArvennDriver::move_along_async(const std::string& name,
                                                         const std::optional<TargetPoint>& goal,
                                                         bool ignore_collisions) {
    return run_command_async(MotionCommand {name, goal, ignore_collisions});
}

std::shared_future<Result> ArvennDriver::blend_into_async(const Trajectory& trajectory, double duration) {
    return run_command_async(BlendIntoCommand {trajectory, duration});
}

std::shared_future<Result> ArvennDriver::stop_async(bool fast_stop) { return run_command_async(StopCommand {fast_stop}); }

// Callers hold promise_mutex, only to move promises in and out: they are made before it and
// fulfilled and freed after it, so that the streaming thread, which takes it every cycle, never
// waits for more than that.

// Callers hold promise_mutex; the pending promise, to be fulfilled once the lock is released.
std::optional<std::promise<Result>> ArvennDriver::take_pending() {
    if (!promise_pending) {
        return std::nullopt;
    }
    promise_pending = false;
    return std::optional<std::promise<Result>> {std::move(command_promise)};
}

// Callers hold promise_mutex; `fresh` receives the promise it replaces, to be freed after the lock.
void ArvennDriver::install_promise(std::promise<Result>& fresh) {
    std::swap(command_promise, fresh);
    promise_pending = true;
    generation.fetch_add(1);
}

std::shared_future<Result> ArvennDriver::run_command_async(const DriverCommand& command) {
    if (!connected.load()) {
        return ready(Result::ErrorControllerConnection);
    }
    if (!keep_streaming.load()) {
        return ready(Result::ErrorControllerEnableMotors);
    }

    const auto* stop = std::get_if<StopCommand>(&command);
    if (stop && stop->fast_stop) {
        return run_fast_stop();
    }

    // Planning may take long: the motion being played goes on meanwhile, and the new trajectory
    // reaches the streaming thread only at a cycle boundary, so it never reads one being replaced.
    std::lock_guard serial(command_mutex);
    const std::uint64_t seen = generation.load();
    std::promise<Result> fresh;
    auto future = fresh.get_future().share();

    // Never planned from a position the controller has not reported on this connection (zeros
    // before its first record, or after the command channel dropped): the arm is elsewhere.
    if (!reported_state()) {
        return ready(Result::ErrorControllerConnection);
    }
    const bool planned_here = !std::holds_alternative<TrajectoryCommand>(command);
    // A trajectory of an earlier command that has not yet taken over is held back meanwhile, so
    // that the one played stays as it is; it takes over again if this command comes to nothing.
    bool held_back = false;
    for (int attempt = 0;; ++attempt) {
        HandOver reserved;
        {
            std::lock_guard lock(promise_mutex);
            if (replacement_ready) {
                replacement_ready = false;
                held_back = true;
            }
            reserved = reserve_handover(handover_lead(delta_time, planning_seconds, planned_here, attempt),
                                        attempt >= handover_attempts_before_the_end);
        }

        const auto began = std::chrono::steady_clock::now();
        Trajectory planned;
        bool calculated;
        if (reserved.from_playback) {
            // Nothing swaps `trajectory` while no replacement is ready: it can be read here.
            State there = playback_state_at(trajectory, reserved.at);
            slice_state_offset(there);
            if (reserved.held) {
                std::fill(there.velocity.begin(), there.velocity.end(), 0.0);
                std::fill(there.acceleration.begin(), there.acceleration.end(), 0.0);
            }
            calculated = calculate_trajectory_from(command, planned,
                                                   Waypoint {there.position, there.velocity, there.acceleration});
        } else {
            // Read at every attempt: a motion that ended while the last one was planned left the
            // arm at rest elsewhere than where it moved then.
            const std::optional<RobotState> measured = reported_state();
            calculated = measured && calculate_trajectory(command, planned, *measured);
        }
        if (calculated) {
            // Refused here rather than by the playback on the streaming thread.
            TimeScaler probe(delta_time);
            calculated = probe.set_trajectory(&planned);
        }
        if (planned_here) {
            planning_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        }
        if (on_planned) {
            on_planned(attempt);
        }

        std::optional<Result> answer;  // the command's own result, when it is not installed
        std::optional<std::promise<Result>> settled;
        bool gave_up = false;
        {
            std::lock_guard lock(promise_mutex);
            if (!accepting) {
                // The streaming thread ended while this command was planned.
                answer = Result::ErrorControllerEnableMotors;
            } else if (generation.load() != seen) {
                // A fast stop came in while this command was planned; it wins.
                answer = Result::ErrorTrajectoryAborted;
            } else {
                const bool missed = calculated && !handover_holds(reserved);
                if (missed && attempt + 1 < handover_attempts) {
                    // Playback has passed the reserved time: plan again from further ahead.
                    continue;
                }
                if (missed) {
                    gave_up = true;
                    calculated = false;
                }
                settled = take_pending();
                if (!calculated) {
                    // A fast stop that is still pending runs all the same; its promise is settled below.
                    if (held_back && handover_holds(handover)) {
                        replacement_ready = true;
                    }
                    answer = Result::ErrorTrajectoryDidNotUpdate;
                } else {
                    // `fresh` keeps the promise replaced, and `planned` the trajectory swapped out:
                    // both are freed after the lock is released.
                    install_promise(fresh);
                    std::swap(replacement, planned);
                    handover = reserved;
                    replacement_ready = true;
                    has_trajectory = true;
                    running.store(true);
                    command_state.store(1);
                }
            }
        }
        if (gave_up) {
            log::log_<log::Level::Warn>("driver",
                                        "The motion kept changing while the new trajectory was planned; it was not started.");
        }
        if (settled) {
            settled->set_value(stop ? Result::ErrorTrajectoryAborted : Result::Success);
        }
        if (answer) {
            fresh.set_value(*answer);
        }
        return future;
    }
}

HandOver ArvennDriver::reserve_handover(double lead_seconds, bool at_the_end) {
    HandOver reserved;
    reserved.epoch = play_epoch;
    reserved.from_playback = playing && !trajectory.times.empty();
    if (!reserved.from_playback) {
        return reserved;
    }
    const double now = time_scaler.get_time();
    const double speed = time_scaler.get_scale_user() * time_scaler.get_scale_tcp();
    const double end = trajectory.duration;
    reserved.held = !(speed > 0.0);
    if (reserved.held) {
        reserved.at = now;
    } else {
        reserved.at = std::max(now, at_the_end ? end : std::min(end, now + lead_seconds * speed));
    }
    return reserved;
}

bool ArvennDriver::handover_holds(const HandOver& reserved) const {
    if (reserved.epoch != play_epoch) {
        return false;
    }
    return !reserved.from_playback || time_scaler.get_time() <= reserved.at + handover_tolerance;
}

std::shared_future<Result> ArvennDriver::run_fast_stop() {
    std::promise<Result> fresh;
    auto future = fresh.get_future().share();
    std::optional<std::promise<Result>> settled;
    bool refused = false;
    {
        std::lock_guard lock(promise_mutex);
        if (!accepting) {
            refused = true;
        } else {
            settled = take_pending();
            install_promise(fresh);
            replacement_ready = false;
            command_state.store(2);
        }
    }
    if (refused) {
        fresh.set_value(Result::ErrorControllerEnableMotors);
    }
    if (settled) {
        settled->set_value(Result::ErrorTrajectoryAborted);
    }
    return future;
}

std::shared_future<Result> ArvennDriver::resume_async() {
    if (!connected.load()) {
        return ready(Result::Success);
    }
    if (running.load()) {
        return ready(Result::Success);
    }
    std::lock_guard serial(command_mutex);
    std::promise<Result> fresh;
    auto future = fresh.get_future().share();
    bool serving = true;
    bool played = true;
    {
        std::lock_guard lock(promise_mutex);
        serving = accepting && keep_streaming.load();
        played = has_trajectory;
    }
    // Resuming where no streaming thread serves, or with nothing ever played, would leave the
    // future waiting for ever.
    if (!serving) {
        fresh.set_value(Result::ErrorControllerEnableMotors);
        return future;
    }
    if (!played) {
        log::log_<log::Level::Warn>("driver", "There is no motion to resume.");
        fresh.set_value(Result::Error);
        return future;
    }

    time_scaler.set_scale_user(1e-9);
    time_scaler.move_scale_user_linearly_to(last_speed.load(), pausing_duration);

    std::optional<std::promise<Result>> settled;
    {
        std::lock_guard lock(promise_mutex);
        // A fast stop still waiting is superseded by the resume.
        settled = take_pending();
        install_promise(fresh);
        command_state.store(1);
        running.store(true);
    }
    if (settled) {
        settled->set_value(Result::Success);
    }
    return future;
}

}  // namespace ostrel::drivers
