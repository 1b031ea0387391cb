/*
 * Works out the figures for switching from a playing trajectory to a new one: how far ahead to
 * reserve the switch, and what state the old trajectory has at that playback time. The two
 * functions share no state; the caller turns the lead into a time before asking for the state.
 */
#include "arvenn/handover.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace ostrel::drivers {

State playback_state_at(const Trajectory& trajectory, double time) {
    const auto& times = trajectory.times;
    const std::size_t n = times.size();
    // Past this test the time lies before the last sample, so the search below finds an element
    // and i + 1 stays in range.
    if (time >= trajectory.duration || time >= times.back() || n == 1) {
        return State {time, trajectory.positions[n - 1], trajectory.velocities[n - 1], trajectory.accelerations[n - 1]};
    }
    // Written negated so that a NaN time also lands on the first sample. Past it k is at least 1,
    // and k - 1 cannot wrap.
    if (!(time > times.front())) {
        return State {time, trajectory.positions[0], trajectory.velocities[0], trajectory.accelerations[0]};
    }
    // The segment [i, i + 1] holds the time, as the playback's lower-bound search finds it.
    const auto k = static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), time) - times.begin());
    const std::size_t i = k - 1;
    // Each weight is the distance to the opposite sample: for samples at 1.000 and 1.004 and time
    // 1.001, sample i gets 0.003 / 0.004, three quarters.
    const double wa = times[i + 1] - time;
    const double wb = time - times[i];
    const auto interpolate = [&](const std::vector<std::vector<double>>& samples) {
        std::vector<double> values(samples[i].size());
        for (std::size_t j = 0; j < values.size(); ++j) {
            values[j] = (samples[i][j] * wa + samples[i + 1][j] * wb) / (wb + wa);
        }
        return values;
    };
    return State {time, interpolate(trajectory.positions), interpolate(trajectory.velocities),
                  interpolate(trajectory.accelerations)};
}

double handover_lead(double delta_time, double planning_seconds, bool planned, int attempt) {
    const double base = std::max(3 * delta_time, planned ? 2 * planning_seconds : 0.0);
    // Multiplies by two to the power of attempt: a 0.05 s plan gives a base of 0.1 s, and attempt
    // 2 gives 0.4 s.
    return std::ldexp(base, attempt);
}

}  // namespace ostrel::drivers
