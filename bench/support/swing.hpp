/*
 * Samples a raised cosine for each joint and fills in its exact derivatives, so position, velocity
 * and acceleration agree at every sample.
 */
#pragma once
// A slow swing of every joint for streaming benchmarks: at rest at its start, sampled every 4 ms.

#include <cmath>
#include <cstddef>
#include <vector>

#include <ostrel/trajectory.hpp>

namespace pelorn_bench {

inline ostrel::Trajectory swing(const std::vector<double>& start, double duration) {
    constexpr double dt = 0.004;
    constexpr double pi = 3.141592653589793;
    // Rounding matters because 0.004 has no exact binary form and truncation could lose a step. A
    // duration of 1.0 gives 250 steps.
    const auto steps = static_cast<std::size_t>(std::llround(duration / dt));
    ostrel::Trajectory trajectory(start.size());
    trajectory.duration = static_cast<double>(steps) * dt;
    const double w = 2 * pi / 5.0;
    // The end is included, so 250 steps give 251 samples and the last time equals the duration.
    for (std::size_t k = 0; k <= steps; ++k) {
        const double t = static_cast<double>(k) * dt;
        std::vector<double> p(start.size()), v(start.size()), a(start.size());
        for (std::size_t j = 0; j < start.size(); ++j) {
            const double amplitude = 0.2 + 0.05 * static_cast<double>(j);
            // Joint 0 moves between start and start + 0.4.
            p[j] = start[j] + amplitude * (1 - std::cos(w * t));
            v[j] = amplitude * w * std::sin(w * t);
            a[j] = amplitude * w * w * std::cos(w * t);
        }
        trajectory.times.push_back(t);
        trajectory.positions.push_back(p);
        trajectory.velocities.push_back(v);
        trajectory.accelerations.push_back(a);
    }
    return trajectory;
}

}  // namespace pelorn_bench
