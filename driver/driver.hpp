#pragma once
#include <atomic>
#include <exception>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <ostrel/planner.hpp>
#include <ostrel/robot.hpp>
#include <ostrel/state.hpp>
#include <ostrel/studio.hpp>
#include <ostrel/trajectory.hpp>

#include "driver/driver_command.hpp"
#include "driver/result.hpp"
#include "driver/robot_state.hpp"
#include "driver/time_scaler.hpp"
#include "driver/trigger.hpp"

namespace ostrel::drivers {

// The controller-independent base of every robot driver.
class Driver {
public:
    struct IOReference {
        std::size_t address_in;
        std::size_t address_out;
    };

    Driver(std::shared_ptr<Planner> planner, std::shared_ptr<Robot> robot, const std::string& host, int port,
           double delta_time, bool sync_with_studio);
    virtual ~Driver();

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    virtual bool reconnect();
    virtual bool disconnect();
    virtual bool is_connected() const;
    virtual ControllerStatus get_controller_status() = 0;

    virtual Result enable();
    virtual std::shared_future<Result> enable_async();
    virtual Result disable();
    virtual std::shared_future<Result> disable_async();

    virtual std::vector<double> get_current_joint_position();
    virtual RobotState get_current_state() = 0;

    virtual Result run(const Trajectory& trajectory);
    virtual std::shared_future<Result> run_async(const Trajectory& trajectory) = 0;
    virtual Result move_to(const TargetPoint& goal, bool ignore_collisions);
    virtual std::shared_future<Result> move_to_async(const TargetPoint& goal, bool ignore_collisions) = 0;
    virtual Result move_along(const std::string& name, const std::optional<TargetPoint>& goal,
                              bool ignore_collisions);
    virtual std::shared_future<Result> move_along_async(const std::string& name,
                                                       const std::optional<TargetPoint>& goal,
                                                       bool ignore_collisions) = 0;
    virtual Result blend_into(const Trajectory& trajectory, double duration);
    virtual std::shared_future<Result> blend_into_async(const Trajectory& trajectory, double duration) = 0;
    virtual Result stop(bool fast_stop);
    virtual std::shared_future<Result> stop_async(bool fast_stop) = 0;
    virtual Result resume();
    virtual std::shared_future<Result> resume_async() = 0;

    virtual std::optional<int> get_digital_input(const std::string& name);
    virtual bool set_digital_output(const std::string& name, int value);
    virtual std::optional<double> get_analog_input(const std::string& name);
    virtual bool set_analog_output(const std::string& name, double value);

    // Motion commands into trajectories (driver_trajectory.cpp).
    bool calculate_trajectory(const DriverCommand& command, Trajectory& trajectory, const RobotState& current) const;
    // The same from a start already at full speed, as a played trajectory's own state is.
    bool calculate_trajectory_from(const DriverCommand& command, Trajectory& trajectory, const Waypoint& start) const;

    // Speed, pause and status (driver_speed.cpp).
    void set_speed(double speed);
    void set_speed(double speed, double duration);
    void reset_speed();
    double get_speed() const;
    bool is_paused() const;
    bool is_running() const;
    double get_total_motion_time() const;
    void set_tcp_velocity_constraint(std::optional<double> max_tcp_velocity);
    std::shared_future<bool> pause_async();
    bool pause();

    // Per-cycle hooks and events (driver_events.cpp).
    void on_desired_state(const std::vector<double>& position, const std::vector<double>& velocity);
    void on_motion_did_finish();
    void add_event(const Trigger& trigger, const Action& action);
    void check_for_events(double time, const std::vector<double>& position);
    static bool are_positions_within(const std::vector<double>& a, const std::vector<double>& b, double tolerance);
    void slice_state_offset(State& state) const;

    // I/O aliases (driver_io_alias.cpp).
    void create_io_alias(const std::string& name, std::size_t address);
    void create_io_alias(const std::string& name, std::size_t address_in, std::size_t address_out);

    // Studio synchronisation (driver_studio.cpp).
    bool studio_reconnect();
    bool studio_disconnect();
    void studio_sync_task();
    // The studio client is shared with the sync thread and the client's own thread.
    std::shared_ptr<Studio> get_studio() const;
    void set_studio(std::shared_ptr<Studio> client);

    std::size_t offset;
    std::atomic<double> total_motion_time {0.0};
    std::optional<State> desired_state;
    std::mutex desired_state_mutex;
    std::vector<std::pair<Trigger, Action>> events;
    std::recursive_mutex events_mutex;
    std::size_t studio_sync_rate {30};
    std::atomic<bool> studio_sync_active {true};
    std::thread studio_sync_thread;
    std::shared_ptr<Robot> requested_robot;
    std::atomic<bool> connected {false};
    std::atomic<bool> running {false};
    std::atomic<bool> pausing {false};
    Trajectory trajectory;
    RobotState current_state;
    TimeScaler time_scaler;
    // Written by callers, read by the streaming thread at the end of every motion.
    std::atomic<double> last_speed {1.0};
    std::unordered_map<std::string, IOReference> io_aliases;
    bool sync_with_studio;
    std::shared_ptr<Planner> planner;
    std::shared_ptr<Robot> robot;
    std::string host;
    int port;
    std::size_t degrees_of_freedom;
    double delta_time;
    double connect_timeout {2.0};
    double pausing_duration {0.7};
    std::atomic<std::shared_ptr<Studio>> studio;
    std::atomic<bool> monitor_path_deviation {true};
    std::atomic<double> path_deviation_error_threshold {0.1};
    bool log_motions;

protected:
    // Studio requests stop reaching the driver; a derived driver calls it first in its destructor,
    // since a request would otherwise reach its overrides while its members are being destroyed.
    void detach_studio();

private:
    // Lets a studio message handler that outlives its driver find out that the driver is gone.
    struct StudioLink {
        std::mutex mutex;
        Driver* driver;
    };

    void stop_studio_sync_thread();
    void on_studio_message(const nlohmann::json& message);
    void send_studio_action(const std::shared_ptr<Studio>& client, const Studio::Action& action);
    void settle_pause(bool fallback);
    void poll_pause();
    void apply_speed(double speed);
    static void report_failed_event(std::exception_ptr failure);

    std::shared_ptr<StudioLink> studio_link;
    std::atomic<bool> studio_send_failed {false};

    // The pause a caller waits on; settled when its ramp ends, is stopped, or the motion ends.
    std::mutex pause_mutex;
    std::optional<std::promise<bool>> pause_promise;
    std::shared_future<bool> pause_ramp_future;
};

std::shared_ptr<Robot> get_robot(const std::shared_ptr<Planner>& planner, const std::shared_ptr<Robot>& robot);
std::size_t calculate_offset(const std::shared_ptr<Planner>& planner, const std::shared_ptr<Robot>& robot);
double find_delta_time(const std::shared_ptr<Planner>& planner, const std::shared_ptr<Robot>& robot);

// Converts a waypoint measured at the given playback speed to its values at full speed.
void unscale(Waypoint& waypoint, double scale);

}  // namespace ostrel::drivers
