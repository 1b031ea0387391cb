/*
 * Common ground for the driver tests: an emulated controller with a matching planner, drivers in
 * the state a test needs, smooth trajectories, and guards that capture standard output or set an
 * environment variable. An EmulatedRobot has its controller running once constructed, and the
 * drivers it makes share its planner and address. The two guards change state of the whole process
 * and restore it in their destructors, so they should be nested and not overlap.
 */
#include "emulated_robot.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace pelorn_test {

namespace {

constexpr double pi = 3.141592653589793;

}  // namespace

EmulatedRobot::EmulatedRobot(const std::string& address, arvenn::emulator::Options options)
    : address(address), controller(options) {
    // The controller has to listen before a driver is made, since a driver connects in its
    // constructor by default.
    controller.start(address);
    // Five axes only for a dof of 5; any other value gets the six-axis arm.
    arm = options.dof == 5 ? std::shared_ptr<ostrel::Robot>(ostrel::RobotArm::generic_five_axis("arm"))
                           : std::shared_ptr<ostrel::Robot>(ostrel::RobotArm::generic_six_axis("arm"));
    auto environment = std::make_shared<ostrel::Environment>(arm);
    planner = std::make_shared<ostrel::Planner>(environment, 0.004);
}

std::shared_ptr<ArvennDriver> EmulatedRobot::make_driver(bool auto_connect) {
    return std::make_shared<ArvennDriver>(planner, address, false, auto_connect);
}

std::shared_ptr<ArvennDriver> EmulatedRobot::enabled_driver() {
    auto driver = make_driver();
    // Failures throw because the fatal gtest assertions work only in functions that return void.
    if (driver->enable().code != Result::Success.code) {
        throw std::runtime_error("the emulated robot could not be enabled");
    }
    // Past the servo-off phase once set-points flow at the period.
    controller.clear();
    if (!controller.wait_for_count(6703, 5, 2000ms)) {
        throw std::runtime_error("the emulated robot receives no idle stream");
    }
    return driver;
}

ostrel::Trajectory smooth_move(const std::vector<double>& start, const std::vector<double>& goal, double duration) {
    constexpr double dt = 0.004;
    const std::size_t dof = start.size();
    // The duration is rounded to whole periods: 0.011 s gives 2.75, so 3 steps and 0.012 s. Both
    // ends are sampled, so there is one sample more than steps.
    const auto steps = static_cast<std::size_t>(std::llround(duration / dt));
    ostrel::Trajectory trajectory(dof);
    trajectory.duration = static_cast<double>(steps) * dt;
    for (std::size_t k = 0; k <= steps; ++k) {
        const double t = static_cast<double>(k) * dt;
        // A zero duration would divide by zero here. Its single sample is also the last one, so
        // the goal and zeros below replace whatever v and a come to.
        const double s = steps == 0 ? 1.0 : t / trajectory.duration;
        // Quintic: position, velocity and acceleration at rest at both ends.
        const double p = s * s * s * (10 - 15 * s + 6 * s * s);
        const double v = 30 * s * s * (1 - s) * (1 - s) / trajectory.duration;
        const double a = 60 * s * (1 - s) * (1 - 2 * s) / (trajectory.duration * trajectory.duration);
        std::vector<double> position(dof), velocity(dof), acceleration(dof);
        for (std::size_t j = 0; j < dof; ++j) {
            const double span = goal[j] - start[j];
            // The last sample copies the goal itself, so no rounding error is left at the end.
            position[j] = k == steps ? goal[j] : start[j] + span * p;
            velocity[j] = k == steps ? 0.0 : span * v;
            acceleration[j] = k == steps ? 0.0 : span * a;
        }
        trajectory.times.push_back(t);
        trajectory.positions.push_back(position);
        trajectory.velocities.push_back(velocity);
        trajectory.accelerations.push_back(acceleration);
    }
    return trajectory;
}

double degrees(double radians) { return radians * 180.0 / pi; }
double radians(double degrees) { return degrees * pi / 180.0; }

std::vector<float> floats_at(const std::vector<std::uint8_t>& payload, std::size_t offset, std::size_t count) {
    std::vector<float> values(count, 0.0f);
    // A payload that is too short yields zeros and is never read past its end. The offset is in
    // bytes: a second array of six floats starts at 24.
    if (payload.size() >= offset + count * sizeof(float)) {
        std::memcpy(values.data(), payload.data() + offset, count * sizeof(float));
    }
    return values;
}

bool completes_within(const std::shared_future<Result>& future, std::chrono::milliseconds timeout) {
    return future.wait_for(timeout) == std::future_status::ready;
}

StdoutCapture::StdoutCapture() {
    char name[] = "/tmp/pelorn-stdout-XXXXXX";
    const int fd = mkstemp(name);
    // mkstemp has replaced the X characters in place, so the name is copied only now.
    path = name;
    // Both buffers are emptied first, so earlier output still goes to the original target.
    std::cout.flush();
    std::fflush(stdout);
    saved_stdout = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    // Descriptor 1 keeps the file open, so this one is no longer needed.
    close(fd);
}

StdoutCapture::~StdoutCapture() {
    // Read before the file is removed; the text is printed again only after standard output is
    // restored.
    const std::string captured = text();
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    std::remove(path.c_str());
    // What was captured (the test's own failure messages included) still reaches the log.
    std::cout << captured << std::flush;
}

std::string StdoutCapture::text() const {
    std::cout.flush();
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

bool StdoutCapture::wait_for(const std::string& part, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The text is checked before the clock, so even a zero time-out looks once.
    while (text().find(part) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name(name) {
    const char* previous = std::getenv(name);
    // Keeps an unset variable apart from an empty one, so the destructor knows whether to unset or
    // restore it.
    had = previous != nullptr;
    if (had) {
        old = previous;
    }
    setenv(name, value, 1);
}

ScopedEnv::~ScopedEnv() {
    if (had) {
        setenv(name.c_str(), old.c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

}  // namespace pelorn_test
