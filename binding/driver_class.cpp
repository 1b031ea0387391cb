/*
 * Binds the Driver base class to Python through five functions that add their members to one
 * shared class object. The streaming thread may need the interpreter lock for a Python action, so
 * a call that waits for that thread must not keep the lock. Two means serve this: the release
 * guard gives the lock up for the whole C++ call, and ReleaseWhileJoining keeps it except around
 * the join itself. A new member that waits for the streaming thread needs one of them, or both
 * sides can wait for each other for good.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <ostrel/python_types.hpp>  // first: the robot map converts as the ostrel module binds it
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <ostrel/motion.hpp>

#include "binding/registrations.hpp"
#include "driver/driver.hpp"
#include "driver/thread_join.hpp"

namespace py = pybind11;
using ostrel::drivers::Action;
using ostrel::drivers::Driver;
using ostrel::drivers::TargetPoint;
using ostrel::drivers::Trigger;

namespace pelorn::binding {
namespace {

using release = py::call_guard<py::gil_scoped_release>;

// Holds the interpreter lock except while the driver joins its streaming thread, which may be
// waiting for that lock inside a Python action.
class ReleaseWhileJoining : public ostrel::drivers::ScopedJoinWrapper {
public:
    // The base receives a function that is handed the join as a callable and decides how to run
    // it. Both paths below must call it exactly once, or the thread would be left unjoined.
    // Objects of this class are locals in reconnect and enable, so they last for one Python call.
    ReleaseWhileJoining()
        : ScopedJoinWrapper {[](const std::function<void()>& join) {
              // A thread that does not hold the lock has nothing to release, and trying to would
              // be a fatal error, so the join runs as it is.
              if (PyGILState_Check() == 0) {
                  join();
                  return;
              }
              // The destructor takes the lock again once the join has returned, also when it
              // throws, so the caller goes on with the lock it had before.
              py::gil_scoped_release release;
              join();
          }} {}
};

// Shared ending of the two blend docstrings below, so that the blocking and the asynchronous
// version describe the duration alike.
constexpr const char* blend_doc =
    "Blend into the new trajectory from the current state, so that the\n"
    "robot will be on the given trajectory exactly after the duration time\n"
    "[s].";
// A literal cannot be joined to a pointer at compile time, so these two are built as strings when
// the module is loaded. They live at namespace scope, which keeps the c_str() pointers used at
// registration valid.
const std::string blend_into_doc = std::string("Blend into a trajectory.\n\n") + blend_doc;
const std::string blend_into_async_doc = std::string("Blend into a trajectory asynchronously.\n\n") + blend_doc;
constexpr const char* pause_doc =
    "Pause along the currently executed trajectory. Driver will be in\n"
    "paused state afterwards, except the motion did finish while pausing.";

// Members bound with def_readonly raise AttributeError on assignment from Python; the others write
// straight into the driver. The two path deviation settings go through load and store, so Python
// sees a plain bool and float. Assigning speed calls the one-argument set_speed, whereas the
// Python method set_speed is bound to the two-argument overload: set_speed(0.5) arrives as
// set_speed(0.5, 0.0), and set_speed(0.5, 2.0) spreads the change over 2 s.
void register_properties(py::class_<Driver, std::shared_ptr<Driver>>& cls) {
    cls.def_property(
           "studio", [](const Driver& driver) { return driver.get_studio(); },
           [](Driver& driver, std::shared_ptr<ostrel::Studio> studio) { driver.set_studio(std::move(studio)); },
           "The underlying connection to Ostrel Studio")
        .def_readonly("host", &Driver::host, "The host address of the robot controller")
        .def_readonly("port", &Driver::port, "The port of the robot controller")
        .def_readonly("degrees_of_freedom", &Driver::degrees_of_freedom, "Degrees of freedom of the robot")
        .def_readonly("delta_time", &Driver::delta_time, "Control interval of the robot's driver")
        .def_readwrite("connect_timeout", &Driver::connect_timeout, "Timeout for reconnecting to the robot")
        .def_readwrite("pausing_duration", &Driver::pausing_duration)
        .def_property(
            "monitor_path_deviation", [](const Driver& driver) { return driver.monitor_path_deviation.load(); },
            [](Driver& driver, bool value) { driver.monitor_path_deviation.store(value); },
            "Monitor the path deviation between planned and executed trajectory")
        .def_property(
            "path_deviation_error_threshold",
            [](const Driver& driver) { return driver.path_deviation_error_threshold.load(); },
            [](Driver& driver, double value) { driver.path_deviation_error_threshold.store(value); }, "")
        .def_readonly("log_motions", &Driver::log_motions, "Whether to log motions")
        .def_property(
            "speed", [](Driver& driver) { return driver.get_speed(); },
            [](Driver& driver, double speed) { driver.set_speed(speed); },
            "Set the driver's speed scaling. A speed of zero corresponds to the\npaused state.")
        .def("set_speed", py::overload_cast<double, double>(&Driver::set_speed), py::arg("speed"),
             py::arg("duration") = 0.0,
             "Set the driver's speed scaling gracefully, change it linearly within\n"
             "the duration. If the robot is not running, set the speed immediately.")
        .def("reset_speed", &Driver::reset_speed, "Set the driver's speed to the last set value.")
        .def("set_tcp_velocity_constraint", &Driver::set_tcp_velocity_constraint, py::arg("max_tcp_velocity"),
             "Set a maximum TCP velocity constraint [m/s].")
        .def(
            "reconnect",
            [](Driver& driver) {
                // Has to be declared before the call so that it is in place when the driver joins.
                // The result is computed before this local is destroyed, so it covers the whole of
                // reconnect. The lock stays held outside the join, unlike in disconnect, where the
                // guard drops it from start to end.
                ReleaseWhileJoining joining;
                return driver.reconnect();
            },
            "Connect to the robot, in particular after an external disconnection.\n"
            "Returns reconnection success.")
        // Disconnecting joins the streaming thread, which may be waiting for the interpreter
        // lock inside a Python action: the lock is released meanwhile so that both end.
        .def(
            "disconnect", [](Driver& driver) { return driver.disconnect(); },
            "Disconnect from the robot. Returns disconnection success.", release())
        .def_property_readonly("is_connected", [](const Driver& driver) { return driver.is_connected(); })
        .def_property_readonly("controller_status", [](Driver& driver) { return driver.get_controller_status(); });
}

// Enabling and disabling treat the lock differently: enable holds it except during a join, while
// disable gives it up for the whole call. The two asynchronous versions hold it throughout, so
// they must not come to wait for the streaming thread.
void register_servo_members(py::class_<Driver, std::shared_ptr<Driver>>& cls) {
    cls.def(
           "enable",
           [](Driver& driver) {
               // Same pattern as in reconnect: the object must come first and outlive the call to
               // enable.
               ReleaseWhileJoining joining;
               return driver.enable();
           },
           "Enable robot's servos (if available).")
        .def("enable_async", [](Driver& driver) { return driver.enable_async(); })
        // Disabling stops the streaming thread; see disconnect for why the lock is released.
        .def(
            "disable", [](Driver& driver) { return driver.disable(); }, "Disable robot's servos (if available).",
            release())
        .def("disable_async", [](Driver& driver) { return driver.disable_async(); });
}

// These are properties without setters, so Python can read them but not assign them. Each access
// calls the driver again, so two reads of current_state in one expression may differ; code that
// needs a consistent picture should keep the returned object in a variable.
void register_state_members(py::class_<Driver, std::shared_ptr<Driver>>& cls) {
    // A lambda without a declared return type returns by value even if the getter hands out a
    // reference, so a result does not refer to a member inside the driver.
    cls.def_property_readonly(
           "total_motion_time", [](const Driver& driver) { return driver.get_total_motion_time(); },
           "Get the total motion time of all executed motions since driver\nconstruction")
        .def_property_readonly(
            "current_joint_position", [](Driver& driver) { return driver.get_current_joint_position(); },
            "Get and read current joint position")
        .def_property_readonly(
            "current_state", [](Driver& driver) { return driver.get_current_state(); },
            "Get and read current robot state")
        .def_property_readonly(
            "is_running", [](const Driver& driver) { return driver.is_running(); },
            "Whether the robot is moving right now")
        .def_property_readonly(
            "is_paused", [](const Driver& driver) { return driver.is_paused(); },
            "Is the robot currently in a paused state?");
}

// Every member here carries the release guard, so other Python threads run on while a motion
// blocks, and actions written in Python can get the lock. The guard begins after the arguments are
// converted and ends before the result is converted, so those steps still hold the lock. The
// lambda bodies run without it and must not touch Python objects.
void register_motion_members(py::class_<Driver, std::shared_ptr<Driver>>& cls) {
    using ostrel::Trajectory;
    // In move_along and move_along_async the goal is optional: None becomes an empty optional
    // through the converters of pybind11/stl.h, and leaving the argument out has the same effect.
    cls.def(
           "run", [](Driver& driver, const Trajectory& trajectory) { return driver.run(trajectory); },
           py::arg("trajectory"), "Run a trajectory.", release())
        .def(
            "run_async", [](Driver& driver, const Trajectory& trajectory) { return driver.run_async(trajectory); },
            py::arg("trajectory"), "Run a trajectory asynchronously.", release())
        .def(
            "move_to",
            [](Driver& driver, const TargetPoint& goal, bool ignore_collisions) {
                // Both arguments are passed on explicitly because a default argument in C++ is not
                // visible to pybind11; the default for Python is the one given in py::arg.
                return driver.move_to(goal, ignore_collisions);
            },
            py::arg("goal"), py::arg("ignore_collisions") = false, "Move to an exact waypoint.", release())
        .def(
            "move_to_async",
            [](Driver& driver, const TargetPoint& point, bool ignore_collisions) {
                // The keyword differs from the blocking version: move_to(goal=p) but
                // move_to_async(point=p). Argument names are part of the Python interface, so
                // making them equal would break callers that use keywords.
                return driver.move_to_async(point, ignore_collisions);
            },
            py::arg("point"), py::arg("ignore_collisions") = false, "Move to an exact waypoint asynchronously.",
            release())
        .def(
            "move_along",
            [](Driver& driver, const std::string& name, const std::optional<TargetPoint>& goal,
               bool ignore_collisions) { return driver.move_along(name, goal, ignore_collisions); },
            py::arg("name"), py::arg("goal") = py::none(), py::arg("ignore_collisions") = false,
            "Move along a pre-defined motion.", release())
        .def(
            "move_along_async",
            [](Driver& driver, const std::string& name, const std::optional<TargetPoint>& goal,
               bool ignore_collisions) { return driver.move_along_async(name, goal, ignore_collisions); },
            py::arg("name"), py::arg("goal") = py::none(), py::arg("ignore_collisions") = false,
            "Move along a pre-defined motion asynchronously.", release())
        .def(
            "blend_into",
            [](Driver& driver, const Trajectory& trajectory, double duration) {
                // The duration has no default, so blend_into(trajectory) raises TypeError.
                return driver.blend_into(trajectory, duration);
            },
            py::arg("trajectory"), py::arg("duration"), blend_into_doc.c_str(),
            release())
        .def(
            "blend_into_async",
            [](Driver& driver, const Trajectory& trajectory, double duration) {
                return driver.blend_into_async(trajectory, duration);
            },
            py::arg("trajectory"), py::arg("duration"),
            blend_into_async_doc.c_str(), release())
        .def(
            "stop", [](Driver& driver, bool fast_stop) { return driver.stop(fast_stop); },
            py::arg("fast_stop") = true, "Stop a motion as fast as possible", release())
        .def(
            "stop_async", [](Driver& driver, bool fast_stop) { return driver.stop_async(fast_stop); },
            py::arg("fast_stop") = true, "Stop a motion as fast as possible asynchronously.", release())
        .def("pause", &Driver::pause, pause_doc, release())
        .def("pause_async", &Driver::pause_async, pause_doc, release())
        .def(
            "resume", [](Driver& driver) { return driver.resume(); }, "Resume a paused trajectory.", release())
        .def(
            "resume_async", [](Driver& driver) { return driver.resume_async(); },
            "Resume a paused trajectory asynchronously.", release())
        .def("add_event", &Driver::add_event, py::arg("trigger"), py::arg("action"), release());
}

// No member here has the release guard, so the interpreter lock is held while the driver reads or
// writes a signal. Digital outputs take an int, and since a Python bool is an int,
// set_digital_output("a", True) passes 1.
void register_io_members(py::class_<Driver, std::shared_ptr<Driver>>& cls) {
    constexpr const char* alias_doc = "Give I/O address an alias name";
    // The member name alone is ambiguous, so overload_cast picks by parameter types. Python
    // chooses by argument count: ("a", 3) uses one address for the alias, while ("a", 3, 5) gives
    // 3 as address_in and 5 as address_out.
    cls.def("create_io_alias", py::overload_cast<const std::string&, std::size_t>(&Driver::create_io_alias),
            py::arg("name"), py::arg("address"), alias_doc)
        .def("create_io_alias",
             py::overload_cast<const std::string&, std::size_t, std::size_t>(&Driver::create_io_alias),
             py::arg("name"), py::arg("address_in"), py::arg("address_out"), alias_doc)
        .def(
            "get_digital_input", [](Driver& driver, const std::string& name) { return driver.get_digital_input(name); },
            py::arg("name"), "Read a digital input.")
        .def(
            "set_digital_output",
            [](Driver& driver, const std::string& name, int value) { return driver.set_digital_output(name, value); },
            py::arg("name"), py::arg("value"), "Write to a digital output. Returns whether successful.")
        .def(
            "get_analog_input", [](Driver& driver, const std::string& name) { return driver.get_analog_input(name); },
            py::arg("name"), "Read a analog input.")
        .def(
            "set_analog_output",
            [](Driver& driver, const std::string& name, double value) { return driver.set_analog_output(name, value); },
            py::arg("name"), py::arg("value"), "Write to a analog output. Returns whether successful.");
}

}  // namespace

// No constructor is registered, so calling Driver() in Python raises TypeError; instances come
// from a derived class such as ArvennDriver.
void register_driver(py::module_& module) {
    // The shared pointer holder must match the one of derived classes, as pybind11 refuses a mix.
    // With module_local the binding belongs to this module, so another extension may bind the same
    // C++ type without a clash.
    py::class_<Driver, std::shared_ptr<Driver>> cls(module, "Driver", py::module_local());
    // The registration order is part of the interface: properties, servo members, state,
    // motions, I/O.
    register_properties(cls);
    register_servo_members(cls);
    register_state_members(cls);
    register_motion_members(cls);
    register_io_members(cls);
}

}  // namespace pelorn::binding
