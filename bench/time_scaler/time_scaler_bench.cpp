// One call of TimeScaler::next, as the streaming thread makes it every 4 ms, on a 6-joint trajectory.
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>
#include <ostrel/robot.hpp>
#include <ostrel/state.hpp>
#include <ostrel/trajectory.hpp>

#include "driver/time_scaler.hpp"

namespace {

constexpr double delta_time = 0.004;

// Ten seconds of every joint swinging, sampled every control period.
ostrel::Trajectory swinging_trajectory() {
    constexpr std::size_t dof = 6;
    constexpr std::size_t samples = 2500;
    ostrel::Trajectory trajectory {dof};
    // The last sample lies at 2499 * 0.004 = 9.996 s, which is why the duration is taken from the
    // times and not set to 10.
    for (std::size_t k = 0; k < samples; ++k) {
        const double t = static_cast<double>(k) * delta_time;
        std::vector<double> position(dof), velocity(dof), acceleration(dof);
        for (std::size_t j = 0; j < dof; ++j) {
            // The joints run at 0.5 to 1.0 rad/s, so they drift out of step with one another.
            // Velocity and acceleration below are the derivatives of the sine.
            const double w = 0.5 + 0.1 * static_cast<double>(j);
            position[j] = 0.8 * std::sin(w * t);
            velocity[j] = 0.8 * w * std::cos(w * t);
            acceleration[j] = -0.8 * w * w * std::sin(w * t);
        }
        trajectory.times.push_back(t);
        trajectory.positions.push_back(position);
        trajectory.velocities.push_back(velocity);
        trajectory.accelerations.push_back(acceleration);
    }
    trajectory.duration = trajectory.times.back();
    return trajectory;
}

// Shared body of both benchmarks; an empty limit leaves the TCP velocity constraint unset, so the
// difference between the two results is the cost of the limit.
void play(benchmark::State& bench, std::optional<double> max_tcp_velocity) {
    const auto trajectory = swinging_trajectory();
    ostrel::drivers::TimeScaler scaler {delta_time};
    // The scaler is given a pointer, so the trajectory is declared before it and is destroyed
    // after it.
    scaler.set_trajectory(&trajectory);
    // Below full speed the samples are interpolated, the general case.
    scaler.set_scale_user(0.9);
    if (max_tcp_velocity) {
        scaler.set_tcp_velocity_constraint(
            ostrel::drivers::TcpVelocityConstraint {ostrel::RobotArm::generic_six_axis("arm"), *max_tcp_velocity, false});
    }
    ostrel::State out;
    for (auto _ : bench) {
        const int code = scaler.next(out);
        benchmark::DoNotOptimize(out.position.data());
        // The benchmark library picks the iteration count, which can exceed one pass over the
        // trajectory. Setting the trajectory again lets the loop go on, with the clock paused so
        // that this is not counted.
        if (code == ostrel::drivers::TimeScaler::PlayedOut) {
            bench.PauseTiming();
            scaler.set_trajectory(&trajectory);
            bench.ResumeTiming();
        }
    }
}

void BM_next(benchmark::State& bench) { play(bench, std::nullopt); }
void BM_next_with_tcp_limit(benchmark::State& bench) { play(bench, 0.3); }

BENCHMARK(BM_next)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_next_with_tcp_limit)->Unit(benchmark::kNanosecond);

}  // namespace
