#pragma once
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "driver/driver.hpp"

namespace pelorn_test {

// One control period as the test driver played it.
struct Cycle {
    int code;
    double speed;
    double time;
    std::vector<double> position;
};

// A driver whose robot follows every set-point exactly. Its streaming thread, when started, plays the
// loaded trajectory one control period at a time through the TimeScaler and the Driver hooks, as a
// controller driver does; without it a test steps the cycles itself.
class TestDriver : public ostrel::drivers::Driver {
public:
    TestDriver(std::shared_ptr<ostrel::Planner> planner, std::shared_ptr<ostrel::Robot> robot = nullptr,
               bool sync_with_studio = false, double delta_time = 0.004);
    ~TestDriver() override;

    void start_streaming();
    void stop_streaming();
    // One control period.
    void cycle();
    void cycles(std::size_t count);

    void place_robot(const std::vector<double>& position, const std::vector<double>& velocity = {},
                     const std::vector<double>& acceleration = {});
    std::vector<Cycle> played();

    std::function<ostrel::drivers::Result()> on_enable;

    ostrel::drivers::ControllerStatus get_controller_status() override;
    ostrel::drivers::Result enable() override;
    std::vector<double> get_current_joint_position() override;
    RobotState get_current_state() override;
    std::shared_future<ostrel::drivers::Result> run_async(const ostrel::Trajectory& trajectory) override;
    std::shared_future<ostrel::drivers::Result> move_to_async(const ostrel::drivers::TargetPoint& goal,
                                                              bool ignore_collisions) override;
    std::shared_future<ostrel::drivers::Result> move_along_async(
        const std::string& name, const std::optional<ostrel::drivers::TargetPoint>& goal,
        bool ignore_collisions) override;
    std::shared_future<ostrel::drivers::Result> blend_into_async(const ostrel::Trajectory& trajectory,
                                                                 double duration) override;
    std::shared_future<ostrel::drivers::Result> stop_async(bool fast_stop) override;
    std::shared_future<ostrel::drivers::Result> resume_async() override;

    std::atomic<int> command_state {0};

private:
    std::shared_future<ostrel::drivers::Result> run_command_async(const ostrel::drivers::DriverCommand& command);
    void fulfil(const ostrel::drivers::Result& result);

    std::mutex cycle_mutex;  // a command is loaded between cycles, never during one
    std::mutex state_mutex;  // guards current_state
    std::mutex promise_mutex;
    std::promise<ostrel::drivers::Result> promise;
    bool promise_open {false};
    std::mutex played_mutex;
    std::vector<Cycle> history;
    std::atomic<bool> keep_streaming {false};
    std::thread streaming;
};

// The value of a future that must complete; a future still open after a long bound fails the test
// instead of hanging it.
template <class T>
T outcome(const std::shared_future<T>& future) {
    if (future.wait_for(std::chrono::seconds {10}) != std::future_status::ready) {
        throw std::runtime_error {"the future never completed"};
    }
    return future.get();
}

// A trajectory of straight joint motion from one position to another, sampled every delta_time.
ostrel::Trajectory straight_line(const std::vector<double>& from, const std::vector<double>& to, double duration,
                                 double delta_time = 0.004);

// Two joint positions well within the generic arm's limits.
inline const std::vector<double> home {0.0, -0.5, 0.5, 0.0, 0.5, 0.0};
inline const std::vector<double> away {0.3, -0.2, 0.8, 0.1, 0.2, -0.3};

// A planner whose environment holds one robot made of two six-axis arms, "arm" then "other"; and
// the second arm, whose joints start at 6.
std::pair<std::shared_ptr<ostrel::Planner>, std::shared_ptr<ostrel::Robot>> two_arm_cell();

// A planner over an environment that holds one generic six-axis arm.
std::shared_ptr<ostrel::Planner> six_axis_planner(const std::string& name = "arm");

}  // namespace pelorn_test
