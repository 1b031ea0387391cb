#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <future>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "arvenn/arvenn_driver.hpp"
#include "emulated_robot.hpp"

namespace ostrel::drivers {

// Lets a test act between a command's plan and the check of its hand-over.
struct HandoverProbe {
    // `hook` runs on the commanding thread after each plan; its argument counts the attempts from 0.
    static void on_planned(ArvennDriver& driver, std::function<void(int attempt)> hook) {
        driver.on_planned = std::move(hook);
    }
};

}  // namespace ostrel::drivers

namespace pelorn_test {

using ostrel::drivers::HandoverProbe;
using ostrel::drivers::TargetPoint;

inline const std::vector<double> far_goal {1.5, 0.5, -0.5, 0.3, -0.3, 0.4};
inline const std::vector<double> other_goal {0.2, -0.3, 0.2, -0.2, 0.3, -0.1};

// Servo set-points (positions from byte 0, velocities from byte 24) and zero-speed commands.
inline constexpr std::uint16_t servo_code = 6701;
inline constexpr std::uint16_t speed_code = 6703;
inline constexpr std::size_t positions_at = 0;
inline constexpr std::size_t velocities_at = 24;

inline ostrel::Trajectory plan(const ostrel::Planner& planner, const std::vector<double>& from,
                               const std::vector<double>& to) {
    ostrel::Motion motion;
    motion.start = TargetPoint {from};
    motion.goal = TargetPoint {to};
    auto planned = planner.plan(motion);
    if (auto* error = std::get_if<ostrel::PlanningError>(&planned)) {
        throw std::runtime_error(error->message);
    }
    return std::get<ostrel::Trajectory>(std::move(planned));
}

// The largest change between consecutive samples of any joint, in degrees (or degrees per second).
inline double largest_sample_step(const std::vector<std::vector<double>>& samples) {
    double largest = 0.0;
    for (std::size_t k = 1; k < samples.size(); ++k) {
        for (std::size_t j = 0; j < samples[k].size(); ++j) {
            largest = std::max(largest, std::abs(degrees(samples[k][j] - samples[k - 1][j])));
        }
    }
    return largest;
}

// The six floats from `offset` of a set-point as the controller received it.
inline std::vector<double> setpoint_values(const arvenn::emulator::Packet& setpoint, std::size_t offset) {
    const auto values = floats_at(setpoint.payload, offset, 6);
    return {values.begin(), values.end()};
}

// The largest change between consecutive set-points of any joint over the six floats from
// `offset`, and the index where it happened.
inline std::pair<double, std::size_t> largest_setpoint_step(const std::vector<arvenn::emulator::Packet>& setpoints,
                                                            std::size_t offset) {
    std::pair<double, std::size_t> largest {0.0, 0};
    for (std::size_t i = 1; i < setpoints.size(); ++i) {
        const auto a = setpoint_values(setpoints[i - 1], offset);
        const auto b = setpoint_values(setpoints[i], offset);
        for (std::size_t j = 0; j < 6; ++j) {
            const double step = std::abs(b[j] - a[j]);
            if (step > largest.first) {
                largest = {step, i};
            }
        }
    }
    return largest;
}

// The first motion, to a far goal, once it cruises at full joint speed.
struct Cruise {
    ostrel::Trajectory first;
    std::shared_future<Result> motion;
    std::size_t cycles;  // set-points sent by then
};

inline Cruise cruise(ArvennDriver& driver, EmulatedRobot& emulated, double speed) {
    Cruise c {plan(*emulated.planner, driver.get_current_joint_position(), far_goal), {}, 0};
    c.motion = driver.run_async(c.first);
    c.cycles = static_cast<std::size_t>(0.45 * c.first.duration / speed / 0.004);
    if (!emulated.controller.wait_for_count(servo_code, c.cycles, 10000ms)) {
        throw std::runtime_error("the first motion does not stream");
    }
    return c;
}

}  // namespace pelorn_test
