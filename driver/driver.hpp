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
#include "driver/pi_mutex.hpp"
#include "driver/result.hpp"
#include "driver/robot_state.hpp"
#include "driver/time_scaler.hpp"
#include "driver/trigger.hpp"

namespace ostrel::drivers {

// The controller-independent base of every robot driver: planning of motion commands, playback
// with speed scaling, pause and resume, one-shot events, I/O aliases and the studio mirror. A
// derived driver (ArvennDriver) talks to its controller and streams the playback.
//
// Held by std::shared_ptr; neither copyable nor movable. Caller threads may call any public
// operation unless it says otherwise; connecting, enabling, disabling and disconnecting one
// driver must not overlap one another.
class Driver {
public:
    // An alias's input and output address (create_io_alias).
    struct IOReference {
        std::size_t address_in;
        std::size_t address_out;
    };

    // For derived drivers. Drives `robot`, or the environment's only robot when it is empty;
    // `delta_time` is the control period in seconds. Reads OSTREL_LOG_MOTIONS and applies
    // OSTREL_LOG_LEVEL again. Connects nothing and starts no thread. Throws OstrelError (tag
    // "driver") for a missing planner or environment, an environment of other than one robot
    // when none is given, and a motion library older than 1.1; motion-library exceptions pass.
    Driver(std::shared_ptr<Planner> planner, std::shared_ptr<Robot> robot, const std::string& host, int port,
           double delta_time, bool sync_with_studio);
    // Stops and joins the studio sync thread; neither disconnects nor unregisters from the
    // studio (a derived driver disconnects in its own destructor).
    virtual ~Driver();

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Connects, or connects again; true on success. The base answers false.
    virtual bool reconnect();
    // Disables and closes the connection; the base answers false.
    virtual bool disconnect();
    // The connected flag, set by a successful reconnect and cleared by disconnect.
    virtual bool is_connected() const;
    // Whether the controller can take motions now.
    virtual ControllerStatus get_controller_status() = 0;

    // Makes the driver ready to play motions; the base answers Result::Success.
    virtual Result enable();
    // enable() on a thread of its own; returns at once. The future holds enable's result or
    // rethrows what it threw; destroying its last copy waits for that thread.
    virtual std::shared_future<Result> enable_async();
    // Stops playing and switches the servos off; the base answers Result::Success.
    virtual Result disable();
    // disable() on a thread of its own, as enable_async.
    virtual std::shared_future<Result> disable_async();

    // The robot's joint positions (radians); the base answers the cached current_state's.
    virtual std::vector<double> get_current_joint_position();
    // The robot's measured state (radians, radians per second).
    virtual RobotState get_current_state() = 0;

    // Each motion command exists twice. The _async form hands the command to the driver and
    // returns the future of its Result (it may plan before it returns, as long as planning
    // takes); the plain form waits for that future and returns its value, rethrowing an
    // exception stored in it. Every future completes. Result::Success: the motion came to rest at
    // its goal, or a completed pause ended it, or a later command (other than a stop) took over.
    // Errors: ErrorControllerConnection (not connected), ErrorControllerEnableMotors (not
    // enabled), ErrorTrajectoryDidNotUpdate (no trajectory for the command), ErrorTrajectoryAborted
    // (a stop, or disabling, ended it), and the controller's faults.

    // Plays a planned trajectory; it must start within 0.1 rad of the robot's position.
    virtual Result run(const Trajectory& trajectory);
    virtual std::shared_future<Result> run_async(const Trajectory& trajectory) = 0;
    // Plans a motion to the goal from the robot's state and plays it. `ignore_collisions` is
    // carried but not used for planning.
    virtual Result move_to(const TargetPoint& goal, bool ignore_collisions);
    virtual std::shared_future<Result> move_to_async(const TargetPoint& goal, bool ignore_collisions) = 0;
    // Plans the planner's motion of that name, with an optional goal, and plays it.
    virtual Result move_along(const std::string& name, const std::optional<TargetPoint>& goal,
                              bool ignore_collisions);
    virtual std::shared_future<Result> move_along_async(const std::string& name,
                                                       const std::optional<TargetPoint>& goal,
                                                       bool ignore_collisions) = 0;
    // Plans a blend from the robot's state onto the trajectory, reached `duration` seconds into
    // it, and plays the blend followed by the rest of the trajectory.
    virtual Result blend_into(const Trajectory& trajectory, double duration);
    virtual std::shared_future<Result> blend_into_async(const Trajectory& trajectory, double duration) = 0;
    // Stops the motion: with `fast_stop` at once through the controller's stop, otherwise along
    // a planned trajectory to rest. The stopped motion's future gets ErrorTrajectoryAborted.
    virtual Result stop(bool fast_stop);
    virtual std::shared_future<Result> stop_async(bool fast_stop) = 0;
    // Continues the trajectory last played from where it was paused or stopped, ramping the
    // speed up over pausing_duration; Result::Success at once when nothing is to be resumed.
    virtual Result resume();
    virtual std::shared_future<Result> resume_async() = 0;

    // I/O by the controller's address names. Empty (getters) or false (setters) when the name
    // is not one of the controller's or the driver cannot reach it; the base always answers so.
    virtual std::optional<int> get_digital_input(const std::string& name);
    virtual bool set_digital_output(const std::string& name, int value);
    virtual std::optional<double> get_analog_input(const std::string& name);
    virtual bool set_analog_output(const std::string& name, double value);

    // Motion commands into trajectories (driver_trajectory.cpp).
    // The trajectory that plays `command` from `current` (unscaled by the playback speed). True:
    // written into `trajectory`. False: `trajectory` untouched and the reason logged as a
    // warning. Plans on the calling thread, as long as planning takes; changes nothing else.
    bool calculate_trajectory(const DriverCommand& command, Trajectory& trajectory, const RobotState& current) const;
    // The same from a start already at full speed, as a played trajectory's own state is.
    bool calculate_trajectory_from(const DriverCommand& command, Trajectory& trajectory, const Waypoint& start) const;

    // Speed, pause and status (driver_speed.cpp). None of these blocks except pause().
    // Sets the speed scale at once and remembers it as the speed to return to after each motion;
    // a ramp under way stops. Clamped to [0, 1]; NaN or infinity leave the scale unchanged.
    void set_speed(double speed);
    // While a motion runs, ramps the speed linearly to `speed` over `duration` seconds; otherwise
    // set_speed(speed).
    void set_speed(double speed, double duration);
    // set_speed with the speed last set.
    void reset_speed();
    // The current speed scale, 0 to 1.
    double get_speed() const;
    // The speed scale is below the double epsilon.
    bool is_paused() const;
    // A motion is being played.
    bool is_running() const;
    // Trajectory seconds played by every finished motion.
    double get_total_motion_time() const;
    // Limits the TCP speed of the robot's first arm to `max_tcp_velocity` m/s by slowing the
    // playback; nullopt removes the limit. A robot without an arm to limit gets no limit, and
    // that is logged.
    void set_tcp_velocity_constraint(std::optional<double> max_tcp_velocity);
    // Ramps the speed to zero over pausing_duration. The future: true when the ramp has ended
    // (the motion then ends with Result::Success where it holds); false when the motion ended
    // first, the ramp was stopped by set_speed or reset_speed, or no ramp could start (negative
    // duration, speed already about zero; later pauses then stay possible). At once true when
    // already paused or idle (idle: the speed becomes 0), false while another pause ramps.
    std::shared_future<bool> pause_async();
    // Waits for pause_async's answer: about pausing_duration at most while the motion plays.
    bool pause();

    // Per-cycle hooks and events (driver_events.cpp).
    // For the streaming thread, once per played period before the set-point goes out: stores
    // the desired state for the studio, prints the motion lines when log_motions is on, fires
    // the events whose triggers hold.
    void on_desired_state(const std::vector<double>& position, const std::vector<double>& velocity);
    // For the streaming thread, at every end of a motion: not running, not pausing, the speed
    // back to the one last set, the played time added, pending events dropped.
    void on_motion_did_finish();
    // Adds a one-shot event: from the next played period on, `action` runs on the streaming
    // thread, once, in the first period in which `trigger` holds; events still pending when the
    // motion ends are dropped. A trigger or action that throws is logged as an error and dropped;
    // the motion goes on. Waits only for the event list's lock, which the streaming thread holds
    // while it runs the events: call it without a lock that an action may need.
    void add_event(const Trigger& trigger, const Action& action);
    // The event walk of on_desired_state; streaming thread only.
    void check_for_events(double time, const std::vector<double>& position);
    // Same length and no entry farther apart than `tolerance`.
    static bool are_positions_within(const std::vector<double>& a, const std::vector<double>& b, double tolerance);
    // Cuts a state over the environment's robot down to this robot's joints; a state of this
    // robot's size, or one too short, stays as it is.
    void slice_state_offset(State& state) const;

    // I/O aliases (driver_io_alias.cpp): a name for an input and an output address, replacing an
    // alias of the same name. Stored only; no operation reads them. Not from two threads at once.
    void create_io_alias(const std::string& name, std::size_t address);
    void create_io_alias(const std::string& name, std::size_t address_in, std::size_t address_out);

    // Studio synchronisation (driver_studio.cpp).
    // Without sync_with_studio: true at once. Otherwise connects a new studio client (blocks up
    // to connect_timeout), registers the robot and starts the sync thread, which sends the
    // desired joint position studio_sync_rate times a second; false when the studio cannot be
    // reached (no thread then).
    bool studio_reconnect();
    // Stops the sync thread and unregisters the robot from the studio; always true.
    bool studio_disconnect();
    // The sync thread's body; runs while studio_sync_active.
    void studio_sync_task();
    // The studio client is shared with the sync thread and the client's own thread.
    std::shared_ptr<Studio> get_studio() const;
    void set_studio(std::shared_ptr<Studio> client);

    // State shared with the streaming and studio threads. Fields that are not atomic are
    // written by callers only between operations, or under the mutex named beside them. The
    // streaming thread takes those mutexes every period: they inherit priority, and other threads
    // hold them only to copy values in or out.
    // This robot's first joint within the joint vector of the environment robot containing it.
    std::size_t offset;
    std::atomic<double> total_motion_time {0.0};
    std::optional<State> desired_state;
    PriorityInheritanceMutex desired_state_mutex;
    std::vector<std::pair<Trigger, Action>> events;
    RecursivePriorityInheritanceMutex events_mutex;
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
    // Settings from construction, then fixed: control period in seconds, port -1 for Arvenn.
    bool sync_with_studio;
    std::shared_ptr<Planner> planner;
    std::shared_ptr<Robot> robot;
    std::string host;
    int port;
    std::size_t degrees_of_freedom;
    double delta_time;
    // Seconds: the studio connection's time-out; the length of pause and resume ramps.
    double connect_timeout {2.0};
    double pausing_duration {0.7};
    std::atomic<std::shared_ptr<Studio>> studio;
    // Read by the streaming thread every period: end a motion with Result::Error when the
    // measured position leaves the controller's target by more than the threshold (radians).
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
    // The pause a caller waits on, and the ramp whose outcome it receives.
    struct PendingPause {
        std::promise<bool> promise;
        std::shared_future<bool> ramp;
    };

    // pause_mutex held: the pending pause, taken out to be settled once the lock is released.
    std::optional<PendingPause> take_pause();
    // The ramp's outcome when it has one, `fallback` otherwise.
    static void settle(std::optional<PendingPause>& pause, bool fallback);
    void settle_pause(bool fallback);
    void poll_pause();
    // pause_mutex held.
    void apply_speed(double speed);
    static void report_failed_event(std::exception_ptr failure);

    std::shared_ptr<StudioLink> studio_link;
    std::atomic<bool> studio_send_failed {false};

    // The pause a caller waits on; settled when its ramp ends, is stopped, or the motion ends.
    PriorityInheritanceMutex pause_mutex;
    std::optional<PendingPause> pending_pause;
    // pending_pause is set, and events is not empty: so that a period without them costs a test.
    std::atomic<bool> pause_pending {false};
    std::atomic<bool> events_pending {false};
};

// `robot`, or the environment's only robot when it is empty; throws OstrelError as the Driver
// constructor describes.
std::shared_ptr<Robot> get_robot(const std::shared_ptr<Planner>& planner, const std::shared_ptr<Robot>& robot);
// Index of `robot`'s first joint within the environment robot that contains it; 0 when none does.
std::size_t calculate_offset(const std::shared_ptr<Planner>& planner, const std::shared_ptr<Robot>& robot);
// A control period: 1 / the robot's control rate when it has one, else the planner's delta_time.
double find_delta_time(const std::shared_ptr<Planner>& planner, const std::shared_ptr<Robot>& robot);

// Converts a waypoint measured at the given playback speed to its values at full speed.
void unscale(Waypoint& waypoint, double scale);

}  // namespace ostrel::drivers
