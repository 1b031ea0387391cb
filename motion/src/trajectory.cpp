/*
 * Stores a motion as parallel rows of times, positions, velocities and accelerations, and reads,
 * cuts and joins it. Lookups between samples interpolate linearly, while slice and append copy
 * rows and shift their times. The times must be in ascending order, and a missing row reads as
 * empty.
 */
#include "ostrel/trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace ostrel {

namespace {

std::vector<double> row(const std::vector<std::vector<double>>& rows, std::size_t i) {
    // Lets a trajectory leave out, say, its accelerations: the state then holds an empty vector.
    return i < rows.size() ? rows[i] : std::vector<double> {};
}

std::vector<double> lerp(const std::vector<double>& a, const std::vector<double>& b, double s) {
    // The shorter row sets the size, so an empty row on either side gives an empty result.
    std::vector<double> r(std::min(a.size(), b.size()));
    for (std::size_t j = 0; j < r.size(); ++j) r[j] = a[j] + (b[j] - a[j]) * s;
    return r;
}

}  // namespace

Trajectory::Trajectory(std::size_t dof) : degrees_of_freedom(dof) {}

State Trajectory::at(std::size_t i) const {
    if (i >= times.size())
        throw std::out_of_range("Sample " + std::to_string(i) + " of a trajectory of " + std::to_string(times.size()) +
                                " samples.");
    return State {times[i], row(positions, i), row(velocities, i), row(accelerations, i)};
}

State Trajectory::front() const { return at(0); }

State Trajectory::back() const {
    if (times.empty()) throw std::out_of_range("The trajectory has no samples.");
    return at(times.size() - 1);
}

State Trajectory::state_at(double t) const {
    if (times.empty()) throw std::out_of_range("The trajectory has no samples.");
    // Written as a negation so that NaN also ends here and does not reach the search below.
    if (!(t > times.front())) return State {t, row(positions, 0), row(velocities, 0), row(accelerations, 0)};
    if (t >= times.back()) {
        State s = back();
        s.time = t;
        return s;
    }
    // Finds the first time after t. As t lies strictly between the ends, hi is at least 1 and
    // within range. With times 0, 0.1 and 0.2, t = 0.15 gives hi = 2, lo = 1 and s = 0.5.
    const auto it = std::upper_bound(times.begin(), times.end(), t);
    const auto hi = static_cast<std::size_t>(it - times.begin());
    const std::size_t lo = hi - 1;
    const double span = times[hi] - times[lo];
    const double s = span > 0 ? (t - times[lo]) / span : 0.0;
    return State {t, lerp(row(positions, lo), row(positions, hi), s), lerp(row(velocities, lo), row(velocities, hi), s),
                  lerp(row(accelerations, lo), row(accelerations, hi), s)};
}

Trajectory Trajectory::slice(std::size_t first, std::size_t last) const {
    Trajectory r(degrees_of_freedom);
    r.id = id;
    r.motion = motion;
    // last is exclusive and may lie past the end: slice(2, 5) takes samples 2, 3 and 4. An empty
    // range keeps the id and motion but has no samples.
    last = std::min(last, times.size());
    if (first >= last) return r;
    const double t0 = times[first];
    for (std::size_t i = first; i < last; ++i) {
        // Times are moved to start at zero, so the last one is also the duration.
        r.times.push_back(times[i] - t0);
        r.positions.push_back(row(positions, i));
        r.velocities.push_back(row(velocities, i));
        r.accelerations.push_back(row(accelerations, i));
    }
    r.duration = r.times.back();
    return r;
}

void Trajectory::append(const Trajectory& other) {
    if (other.empty()) return;
    if (!empty() && other.degrees_of_freedom != degrees_of_freedom)
        throw std::invalid_argument("Cannot append a trajectory of " + std::to_string(other.degrees_of_freedom) +
                                    " joints to one of " + std::to_string(degrees_of_freedom) + " joints.");
    if (empty()) degrees_of_freedom = other.degrees_of_freedom;

    // A duration beyond the last sample is kept as a pause: with samples up to 0.4 and a duration
    // of 0.5, other starts at 0.5.
    const double end = empty() ? 0.0 : std::max(duration, times.back());
    const double shift = end - other.times.front();
    std::size_t from = 0;
    // Without a pause both trajectories have a sample at the joint, and keeping both would repeat
    // a time. If this one ends at 0.1 and other has times 0 and 0.004, the result continues from
    // 0.1 to 0.104.
    if (!empty() && std::abs(times.back() - (other.times.front() + shift)) <= 1e-12) {
        // The first sample of other takes the place of this one's last.
        positions.back() = row(other.positions, 0);
        velocities.back() = row(other.velocities, 0);
        accelerations.back() = row(other.accelerations, 0);
        from = 1;
    }
    for (std::size_t i = from; i < other.times.size(); ++i) {
        times.push_back(other.times[i] + shift);
        positions.push_back(row(other.positions, i));
        velocities.push_back(row(other.velocities, i));
        accelerations.push_back(row(other.accelerations, i));
    }
    duration = times.back();
}

}  // namespace ostrel
