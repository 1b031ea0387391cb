#include <utility>
#include <variant>

#include "arvenn/arvenn_driver.hpp"
#include "driver/log.hpp"

namespace ostrel::drivers {

namespace {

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

// Callers hold promise_mutex.
void ArvennDriver::settle_pending(const Result& result) {
    if (promise_pending) {
        command_promise.set_value(result);
        promise_pending = false;
    }
}

void ArvennDriver::install_promise(std::promise<Result> fresh) {
    command_promise = std::move(fresh);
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

    const RobotState start = get_current_state();
    Trajectory planned;
    bool calculated = calculate_trajectory(command, planned, start);
    if (calculated) {
        // Refused here rather than by the playback on the streaming thread.
        TimeScaler probe(delta_time);
        calculated = probe.set_trajectory(&planned);
    }

    std::lock_guard lock(promise_mutex);
    if (!accepting) {
        // The streaming thread ended while this command was planned.
        fresh.set_value(Result::ErrorControllerEnableMotors);
        return future;
    }
    if (generation.load() != seen) {
        // A fast stop came in while this command was planned; it wins.
        fresh.set_value(Result::ErrorTrajectoryAborted);
        return future;
    }
    settle_pending(stop ? Result::ErrorTrajectoryAborted : Result::Success);
    if (!calculated) {
        // A fast stop that is still pending runs all the same; its promise was settled above.
        fresh.set_value(Result::ErrorTrajectoryDidNotUpdate);
        return future;
    }
    install_promise(std::move(fresh));
    // The trajectory swapped out is freed with `planned`, after the lock is released.
    std::swap(replacement, planned);
    replacement_ready = true;
    has_trajectory = true;
    running.store(true);
    command_state.store(1);
    return future;
}

std::shared_future<Result> ArvennDriver::run_fast_stop() {
    std::promise<Result> fresh;
    auto future = fresh.get_future().share();
    std::lock_guard lock(promise_mutex);
    if (!accepting) {
        fresh.set_value(Result::ErrorControllerEnableMotors);
        return future;
    }
    settle_pending(Result::ErrorTrajectoryAborted);
    install_promise(std::move(fresh));
    replacement_ready = false;
    command_state.store(2);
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
    {
        // Resuming where no streaming thread serves, or with nothing ever played, would leave the
        // future waiting for ever.
        std::lock_guard lock(promise_mutex);
        if (!accepting || !keep_streaming.load()) {
            fresh.set_value(Result::ErrorControllerEnableMotors);
            return future;
        }
        if (!has_trajectory) {
            log::log_<log::Level::Warn>("driver", "There is no motion to resume.");
            fresh.set_value(Result::Error);
            return future;
        }
    }

    time_scaler.set_scale_user(1e-9);
    time_scaler.move_scale_user_linearly_to(last_speed.load(), pausing_duration);

    std::lock_guard lock(promise_mutex);
    // A fast stop still waiting is superseded by the resume.
    settle_pending(Result::Success);
    install_promise(std::move(fresh));
    command_state.store(1);
    running.store(true);
    return future;
}

}  // namespace ostrel::drivers
