#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "ostrel/state.hpp"

namespace ostrel {

// A time-sampled joint trajectory.
class Trajectory {
public:
    Trajectory() = default;
    explicit Trajectory(std::size_t degrees_of_freedom);

    std::size_t size() const { return times.size(); }
    bool empty() const { return times.empty(); }

    // Throw std::out_of_range on an empty trajectory.
    State front() const;
    State back() const;
    State at(std::size_t index) const;
    // Linear interpolation between samples, clamped to the first and last sample.
    State state_at(double time) const;

    // Samples first to last - 1 (last clamped to the end), times re-based to start at 0.
    Trajectory slice(std::size_t first, std::size_t last) const;
    // Continues with other, shifted so that its first sample falls on this one's end; a sample
    // at the same time as this one's last replaces it. Throws std::invalid_argument when the
    // joint counts differ.
    void append(const Trajectory& other);

    std::string id;
    std::string motion;
    std::size_t degrees_of_freedom {0};
    double duration {0};
    std::vector<double> times;
    std::vector<std::vector<double>> positions, velocities, accelerations;
};

}  // namespace ostrel
