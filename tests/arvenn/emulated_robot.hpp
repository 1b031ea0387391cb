#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <arvenn/emulator/controller.hpp>
#include <ostrel/planner.hpp>
#include <ostrel/robot.hpp>
#include <ostrel/trajectory.hpp>

#include "arvenn/arvenn_driver.hpp"

namespace pelorn_test {

using namespace std::chrono_literals;
using ostrel::drivers::ArvennDriver;
using ostrel::drivers::Result;

// A controller emulator on its own loopback address with a planner for the arm it simulates.
struct EmulatedRobot {
    explicit EmulatedRobot(const std::string& address, arvenn::emulator::Options options = {});

    // A driver for the emulated arm; auto_connect as the constructor takes it.
    std::shared_ptr<ArvennDriver> make_driver(bool auto_connect = true);
    // Connected and enabled, with the servos reported on and the idle stream flowing.
    std::shared_ptr<ArvennDriver> enabled_driver();

    std::string address;
    arvenn::emulator::Controller controller;
    std::shared_ptr<ostrel::Robot> arm;
    std::shared_ptr<ostrel::Planner> planner;
};

// A smooth joint move from `start` to `goal` (radians), sampled every 4 ms, at rest at both ends.
ostrel::Trajectory smooth_move(const std::vector<double>& start, const std::vector<double>& goal, double duration);

double degrees(double radians);
double radians(double degrees);

// The values of one float array of a payload (six floats from byte `offset`).
std::vector<float> floats_at(const std::vector<std::uint8_t>& payload, std::size_t offset, std::size_t count);

// Whether the future holds a value within the time-out.
bool completes_within(const std::shared_future<Result>& future, std::chrono::milliseconds timeout);

// Everything written to standard output while it lives, readable as it grows.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string text() const;
    // Waits until the text holds `part`.
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout) const;

private:
    int saved_stdout;
    std::string path;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();

private:
    std::string name;
    bool had;
    std::string old;
};

}  // namespace pelorn_test
