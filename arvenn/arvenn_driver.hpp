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
#include "driver/pi_mutex.hpp"
#include "arvenn/robot_link.hpp"
#include "driver/driver.hpp"

namespace ArvennLink {
struct _RT_OUTPUT_SAMPLE;
}

namespace ostrel::drivers {

class StreamProbe;

// The driver of Arvenn robot controllers: a joint set-point every control period over the
// controller's real-time channel, everything else over its command channel.
//
// Results and futures are those of Driver. Any caller thread may use a driver; reconnect,
// disconnect, enable, disable and destruction of one driver must not overlap one another.
// The streaming thread that enable starts is the only one that plays motions and ends them.
class ArvennDriver : public Driver {
public:
    // The mode of an analog channel (set_analog_mode).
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

    // Drives `robot` (or the environment's only robot) of at most six joints on the controller
    // at `host`, with a control period of 4 ms. With auto_connect, connects as reconnect() does
    // (at least 1 s) and throws OstrelError "Could not connect to the robot." (tag "driver")
    // when that fails; without it, nothing is connected. Throws as Driver's constructor does,
    // and for a robot of more than six joints.
    //
    // A process holds one real-time channel at a time, so one connected driver: connecting a
    // second while the first is connected fails (the controller client prints "Already
    // connected"; with auto_connect the constructor throws as above). To drive several arms, run
    // one process per arm; to hand one arm to a new driver, disconnect the old one first.
    ArvennDriver(std::shared_ptr<Planner> planner, std::shared_ptr<Robot> robot, const std::string& host,
                 bool sync_with_studio = false, bool auto_connect = true);
    ArvennDriver(std::shared_ptr<Planner> planner, const std::string& host, bool sync_with_studio = false,
                 bool auto_connect = true);
    // Disconnects (see disconnect), then frees the controller handles.
    ~ArvennDriver() override;

    // Connects anew: stops the streaming thread, replaces the controller handles, opens the
    // command channel (port 12345; up to about 11 s), the real-time channel (port 12347; up to
    // 1 s) and the studio when asked (a failure there is only logged), requests control
    // authority with two 500 ms pauses and reads the robot's position. True when connected;
    // false, the driver left unconnected, when a channel cannot be opened. Blocks at least 1 s.
    bool reconnect() override;
    // Disables (see disable), then closes the real-time and the command channel. Always true;
    // also on a driver that never connected.
    bool disconnect() override;
    // Disconnected without a connection; otherwise from the robot state the controller last
    // reported: ReadyToMove (servo on), EnableRequired (safe off), ManualInterventionRequired
    // (safe stop, emergency stop and the like) or Error. Does not block.
    ControllerStatus get_controller_status() override;
    // Servos on (when the robot is not on yet: up to about 5 s, more while the controller
    // confirms), automatic mode (up to 1 s after a 500 ms pause), and a new streaming thread at
    // real-time priority where the system allows it (otherwise an error is logged and it runs
    // at normal priority). An earlier streaming thread is stopped first; a motion it had pending
    // gets ErrorTrajectoryAborted. Results: Success; ErrorControllerConnection when the command
    // and real-time channels are not both connected, or when the controller has not reported the
    // robot's position and state on this connection within 5 s (servos untouched in both);
    // ErrorController when control authority is refused; ErrorControllerEnableMotors when the
    // servos do not come on; ErrorControllerNotInAutoMode. Needed again after an emergency or
    // safety stop. A stream that the controller does not take up within 2 s ends every command
    // from then on with ErrorControllerConnection, as a lost real-time channel does; servos that
    // do not report on within 5 s of it coming up end the pending command with
    // ErrorControllerEnableMotors.
    Result enable() override;
    // Stops the streaming thread (a pending motion gets ErrorTrajectoryAborted), then requests
    // the safety mode, servo off and control release without waiting for the servos. Always
    // Success; sends nothing without handles. Blocks for the thread's last period and the
    // controller's acceptance of the safety mode (up to about 6 s).
    Result disable() override;
    // The measured joint positions (radians), read from the latest monitoring record; the last
    // values read (zeros at first) without handles. Does not block.
    std::vector<double> get_current_joint_position() override;
    // The same with the velocities.
    RobotState get_current_state() override;

    // Motion commands (see Driver). A command while another plays settles the earlier one and
    // takes over at a cycle boundary with continuous set-points. A fast stop is served in the
    // next cycle.
    std::shared_future<Result> run_async(const Trajectory& trajectory) override;
    std::shared_future<Result> move_to_async(const TargetPoint& goal, bool ignore_collisions) override;
    std::shared_future<Result> move_along_async(const std::string& name, const std::optional<TargetPoint>& goal,
                                               bool ignore_collisions) override;
    std::shared_future<Result> blend_into_async(const Trajectory& trajectory, double duration) override;
    std::shared_future<Result> stop_async(bool fast_stop) override;
    // Ready futures: Success when not connected or while a motion runs, ErrorControllerEnableMotors
    // when not enabled, Error (logged) when no trajectory was ever loaded.
    std::shared_future<Result> resume_async() override;

    // I/O by name (see Address): CDI, CDO, FDI, FDO and MOD read as 0 or 1 (MOD: the register's
    // value); CDO, FDO and MOD (low 16 bits) are written; CAI and FAI read, CAO written. A name
    // of another kind or without a number gives empty or false with nothing sent. The channel
    // goes to the controller client as it is (CDI0 is channel -1), which answers a channel it
    // refuses with 0, 0.0 or false; one that its byte-wide parameter cannot hold gets false with
    // nothing sent. A number beyond the int range throws std::out_of_range. Reads do not block;
    // writes send one command (MOD waits for the controller, up to 5 s).
    std::optional<int> get_digital_input(const std::string& name) override;
    bool set_digital_output(const std::string& name, int value) override;
    std::optional<double> get_analog_input(const std::string& name) override;
    bool set_analog_output(const std::string& name, double value) override;

    // The single entry of every motion command: refuses when not connected or not enabled,
    // plans on the calling thread and hands the trajectory to the streaming thread.
    std::shared_future<Result> run_command_async(const DriverCommand& command);
    // The streaming thread's body, started by enable; not for callers.
    void streaming_thread();

    // Parses an I/O name: a prefix of three letters (case-sensitive) and a decimal number from 1,
    // as std::stoi reads it. Empty for shorter names, unknown prefixes and missing numbers;
    // std::out_of_range beyond the int range.
    static std::optional<Address> get_address(const std::string& name);
    // Select the tool of that name, or set the payload (kg; centre of gravity in m), then pause
    // 50 ms. The controller takes them in manual mode only, so before enable; false afterwards,
    // without handles, or when the controller refuses.
    bool set_tool(const std::string& name);
    bool set_payload(float weight, std::array<float, 3> center_of_gravity);
    // Sets the mode of analog channel CAI, CAO or FAI; false for other names, without handles,
    // or when the controller cannot be told.
    bool set_analog_mode(const std::string& name, const AnalogMode& mode);

    // The driver's own state, shared with its streaming thread; callers only read it. The
    // handles are shared with the threads that read state or I/O while a reconnect replaces them.
    ArvennLink::CRobotLinkSlot handles;
    std::vector<double> target_position;
    std::atomic<int> command_state {0};  // 0 idle, 1 running, 2 fast stop requested
    std::unique_ptr<std::thread> stream_thread;
    // Cleared until the first enable, so that a driver nobody enabled refuses motions.
    std::atomic<bool> keep_streaming {false};
    std::promise<Result> command_promise;

private:
    // The tests' view of the hand-over.
    friend struct HandoverProbe;

    // A promise taken out of command_promise by the streaming thread to end its motion.
    struct Detached {
        bool current;  // false: a newer command was installed, the ending does not apply
        std::optional<std::promise<Result>> promise;
    };

    // Ends and joins the streaming thread, if one runs.
    void stop_stream_thread();

    std::shared_future<Result> run_fast_stop();
    std::optional<std::promise<Result>> take_pending();
    void install_promise(std::promise<Result>& fresh);
    Detached detach_promise(std::uint64_t generation_seen, bool whatever_is_installed);
    // keep_replacement: a motion that ended paused keeps the trajectory due to take over, for resume.
    void finish_state(int next_state, std::uint64_t generation_seen, bool keep_replacement = false);

    // The hand-over of a new trajectory (handover.hpp); callers hold promise_mutex.
    HandOver reserve_handover(double lead_seconds, bool at_the_end);
    bool handover_holds(const HandOver& handover) const;
    // The promise of a command whose trajectory could not be loaded, to fulfil after the lock.
    std::optional<std::promise<Result>> take_over();
    void set_playing(bool now_playing);

    void store_measured(const float* position, const float* velocity);
    RobotState copy_current_state() const;
    // The current state when the controller has reported the robot's position on this
    // connection; empty before its first report and after the command channel dropped.
    std::optional<RobotState> reported_state();

    // The cycles of the streaming thread by command state.
    void stream_stop_cycle(std::uint64_t generation_seen);
    void stream_running_cycle(std::uint64_t generation_seen, const ArvennLink::_RT_OUTPUT_SAMPLE& record);
    void send_zero_speed();
    void end_forced(const Result& result);
    template <typename Actions>
    bool end_motion(const Result& result, std::uint64_t generation_seen, Actions&& actions,
                    bool keep_replacement = false);
    void log_measured_position() const;
    // The thread's body, inside the edge that catches whatever it throws.
    void stream();
    // The cycles after the stream was lost before the servos reported on.
    void stream_lost_cycle();
    // The thread ends after this cycle; the command pending then gets the result.
    void end_stream(const Result& result);
    void shut_down_streaming();
    void settle_stream();

    // Runs on the caller's thread after each plan of a command, before its hand-over is checked;
    // the argument counts the attempts from 0. Only tests set it.
    std::function<void(int attempt)> on_planned;

    // Serialises the planned commands and resume; a fast stop never waits behind a plan.
    std::mutex command_mutex;
    // How long the last plan took, under command_mutex; the hand-over's lead follows it.
    double planning_seconds {0.025};

    // Guards command_promise and the hand-over of a new trajectory to the streaming thread, which
    // takes it every cycle; other threads hold it only to move promises and trajectories.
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

    // Test seam (stream_probe.hpp), set through a friend of the tests.
    std::atomic<StreamProbe*> stream_probe {nullptr};
    friend struct StreamProbeAccess;
};

}  // namespace ostrel::drivers
