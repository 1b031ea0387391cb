/*
 * Gives Python the return codes as class attributes, such as Result.Success, and binds RobotState.
 * Two tables pair a Python name with a C++ constant, and register_constants turns a table into a
 * class with one static property per row. The properties keep pointers into the tables, so these
 * need static storage and must not change after registration.
 */
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding/registrations.hpp"
#include "driver/result.hpp"
#include "driver/robot_state.hpp"

namespace py = pybind11;
using ostrel::drivers::ControllerStatus;
using ostrel::drivers::Result;

namespace pelorn::binding {
namespace {

// The module's own copies of the constants, made when the module file is loaded; Python
// receives references to them, never copies.
template <class T>
struct Constant {
    const char* name;
    T value;
};

// A code without a row would still reach Python as a Result, but there would be no attribute to
// compare it with, so a new code needs a row here.
const Constant<Result> result_constants[] = {
    {"Success", Result::Success},
    {"Error", Result::Error},
    {"ErrorStartPositionDeviation", Result::ErrorStartPositionDeviation},
    {"ErrorTrajectoryDidNotUpdate", Result::ErrorTrajectoryDidNotUpdate},
    {"ErrorReachGoalTimeout", Result::ErrorReachGoalTimeout},
    {"ErrorCommandAlreadyInProgress", Result::ErrorCommandAlreadyInProgress},
    {"ErrorTrajectoryAborted", Result::ErrorTrajectoryAborted},
    {"ErrorController", Result::ErrorController},
    {"ErrorControllerEStopActive", Result::ErrorControllerEStopActive},
    {"ErrorControllerSafetyViolation", Result::ErrorControllerSafetyViolation},
    {"ErrorControllerAlarmActive", Result::ErrorControllerAlarmActive},
    {"ErrorControllerNotInAutoMode", Result::ErrorControllerNotInAutoMode},
    {"ErrorControllerNotInRemoteMode", Result::ErrorControllerNotInRemoteMode},
    {"ErrorControllerInHoldState", Result::ErrorControllerInHoldState},
    {"ErrorControllerEnableMotors", Result::ErrorControllerEnableMotors},
    {"ErrorControllerProgramStopped", Result::ErrorControllerProgramStopped},
    {"ErrorControllerSendingStop", Result::ErrorControllerSendingStop},
    {"ErrorControllerConnection", Result::ErrorControllerConnection},
};

// The name Error occurs in both tables without a clash, since each table fills its own class.
const Constant<ControllerStatus> status_constants[] = {
    {"ReadyToMove", ControllerStatus::ReadyToMove},
    {"EnableRequired", ControllerStatus::EnableRequired},
    {"ManualInterventionRequired", ControllerStatus::ManualInterventionRequired},
    {"Disconnected", ControllerStatus::Disconnected},
    {"Error", ControllerStatus::Error},
};

// Taking the array by reference lets the compiler deduce N, so a table can grow without a count to
// update. ReturnCode must already be known to pybind11, or creating the class throws.
template <class T, std::size_t N>
void register_constants(py::module_& module, const char* name, const Constant<T> (&constants)[N]) {
    py::class_<T, ostrel::utils::ReturnCode> cls(module, name, "", py::module_local());
    // The reference is essential: a copy would end with each pass, and the pointer taken from it
    // would dangle.
    for (const auto& constant : constants) {
        const T* value = &constant.value;
        // The getter receives the class object, which it ignores. The reference policy keeps
        // Python from copying or deleting the constant, and its message serves as the docstring.
        cls.def_property_readonly_static(
            constant.name, [value](const py::object&) { return value; },
            py::return_value_policy::reference, value->message.c_str());
    }
}

}  // namespace

void register_result(py::module_& module) { register_constants(module, "Result", result_constants); }

void register_controller_status(py::module_& module) {
    register_constants(module, "ControllerStatus", status_constants);
}

// The getters return copies, which arrive in Python as new lists. So state.position.append(1.0)
// changes a temporary and leaves the state as it was; assign a whole list instead, as in
// state.position = [0.0, 1.0].
void register_robot_state(py::module_& module) {
    py::class_<RobotState>(module, "RobotState", py::module_local())
        .def_property(
            "position", [](const RobotState& state) { return state.position; },
            [](RobotState& state, std::vector<double> value) { state.position = std::move(value); })
        .def_property(
            "velocity", [](const RobotState& state) { return state.velocity; },
            [](RobotState& state, std::vector<double> value) { state.velocity = std::move(value); })
        .def_property(
            "acceleration", [](const RobotState& state) { return state.acceleration; },
            [](RobotState& state, std::vector<double> value) { state.acceleration = std::move(value); });
}

}  // namespace pelorn::binding
