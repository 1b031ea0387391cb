#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "arvenn/handover.hpp"
#include "arvenn/pi_mutex.hpp"
#include "arvenn/robot_link.hpp"
#include "driver/driver.hpp"

namespace ArvennLink {
struct _RT_OUTPUT_SAMPLE;
}

namespace ostrel::drivers {

// The driver of Arvenn robot controllers: a joint set-point every control period over the
// controller's real-time channel, everything else over its command channel.
class ArvennDriver : public Driver {
public:
    enum class AnalogMode : int {
        Current = 0,
        Voltage = 1,
    };

    // An I/O channel named like CDI1 (control-box digital input 1) or MOD7 (Modbus register 7).
    struct Address {
        int kind;            // 0 CDI, 1 CDO, 2 CAI, 3 CAO, 4 FDI, 5 FDO, 6 FAI, 7 FAO, 8 MOD
        int index;           // zero-based channel; 0 for Modbus
        std::string symbol;  // the Modbus register's name; empty otherwise
    };

    ArvennDriver(std::shared_ptr<Planner> planner, std::shared_ptr<Robot> robot, const std::string& host,
                 bool sync_with_studio = false, bool auto_connect = true);
    ArvennDriver(std::shared_ptr<Planner> planner, const std::string& host, bool sync_with_studio = false,
                 bool auto_connect = true);
    ~ArvennDriver() override;

    bool reconnect() override;
    bool disconnect() override;
    ControllerStatus get_controller_status() override;
    Result enable() override;
    Result disable() override;
    std::vector<double> get_current_joint_position() override;
    RobotState get_current_state() override;

    std::shared_future<Result> run_async(const Trajectory& trajectory) override;
    std::shared_future<Result> move_to_async(const TargetPoint& goal, bool ignore_collisions) override;
    std::shared_future<Result> move_along_async(const std::string& name, const std::optional<TargetPoint>& goal,
                                               bool ignore_collisions) override;
    std::shared_future<Result> blend_into_async(const Trajectory& trajectory, double duration) override;
    std::shared_future<Result> stop_async(bool fast_stop) override;
    std::shared_future<Result> resume_async() override;

    std::optional<int> get_digital_input(const std::string& name) override;
    bool set_digital_output(const std::string& name, int value) override;
    std::optional<double> get_analog_input(const std::string& name) override;
    bool set_analog_output(const std::string& name, double value) override;

    std::shared_future<Result> run_command_async(const DriverCommand& command);
    void streaming_thread();

    static std::optional<Address> get_address(const std::string& name);
    bool set_tool(const std::string& name);
    bool set_payload(float weight, std::array<float, 3> center_of_gravity);
    bool set_analog_mode(const std::string& name, const AnalogMode& mode);

    std::unique_ptr<ArvennLink::CRobotLinkEx> handles;
    std::vector<double> target_position;
    std::atomic<int> command_state {0};  // 0 idle, 1 running, 2 fast stop requested
    std::unique_ptr<std::thread> stream_thread;
    // Cleared until the first enable, so that a driver nobody enabled refuses motions.
    std::atomic<bool> keep_streaming {false};
    std::promise<Result> command_promise;

    // Test seam: runs on the caller's thread after each plan of a command, before its hand-over
    // is checked; the argument counts the attempts from 0.
    std::function<void(int attempt)> on_planned;

private:
    // A promise taken out of command_promise by the streaming thread to end its motion.
    struct Detached {
        bool current;  // false: a newer command was installed, the ending does not apply
        std::optional<std::promise<Result>> promise;
    };

    // Ends and joins the streaming thread, if one runs.
    void stop_stream_thread();

    std::shared_future<Result> run_fast_stop();
    void settle_pending(const Result& result);
    void install_promise(std::promise<Result> fresh);
    Detached detach_promise(std::uint64_t generation_seen, bool whatever_is_installed);
    // keep_replacement: a motion that ended paused keeps the trajectory due to take over, for resume.
    void finish_state(int next_state, std::uint64_t generation_seen, bool keep_replacement = false);

    // The hand-over of a new trajectory (handover.hpp); callers hold promise_mutex.
    HandOver reserve_handover(double lead_seconds, bool at_the_end);
    bool handover_holds(const HandOver& handover) const;
    void take_over();
    void set_playing(bool now_playing);

    void store_measured(const float* position, const float* velocity);
    RobotState copy_current_state() const;

    // The cycles of the streaming thread by command state.
    void stream_stop_cycle(std::uint64_t generation_seen);
    void stream_running_cycle(std::uint64_t generation_seen, const ArvennLink::_RT_OUTPUT_SAMPLE& record);
    void send_zero_speed();
    void end_forced(const Result& result);
    template <typename Actions>
    bool end_motion(const Result& result, std::uint64_t generation_seen, Actions&& actions,
                    bool keep_replacement = false);
    void log_measured_position() const;
    void shut_down_streaming();

    // Serialises the planned commands and resume; a fast stop never waits behind a plan.
    std::mutex command_mutex;
    // How long the last plan took, under command_mutex; the hand-over's lead follows it.
    double planning_seconds {0.025};

    // Guards command_promise and the hand-over of a new trajectory to the streaming thread.
    PriorityInheritanceMutex promise_mutex;
    bool promise_pending {false};               // command_promise holds a promise not yet fulfilled
    std::atomic<std::uint64_t> generation {0};  // counts the promises installed
    bool replacement_ready {false};             // replacement takes over at its hand-over
    Trajectory replacement;                     // the next trajectory; afterwards the one it replaced
    HandOver handover;                          // where replacement takes over
    bool playing {false};                       // the streaming thread plays `trajectory` in a motion
    std::uint64_t play_epoch {0};               // counts the starts and ends of playing
    bool has_trajectory {false};                // a trajectory was ever handed to the streaming thread
    bool accepting {false};                     // a streaming thread serves the commands installed

    // Owned by the streaming thread, sized once so that a cycle does not allocate.
    Result stream_end_result {Result::ErrorTrajectoryAborted};
    State desired;
    std::vector<double> measured_position;
    std::vector<double> measured_velocity;
};

}  // namespace ostrel::drivers
