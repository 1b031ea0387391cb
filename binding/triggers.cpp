#include <functional>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include "binding/registrations.hpp"
#include "driver/driver.hpp"

namespace py = pybind11;
using ostrel::drivers::Action;
using ostrel::drivers::Trigger;

namespace pelorn::binding {

void register_triggers(py::module_& module) {
    py::class_<Trigger> trigger(module, "Trigger", py::module_local());
    py::class_<Trigger::Value>(trigger, "Value", py::module_local())
        .def("__gt__", [](const Trigger::Value& value, double x) { return value > x; }, py::is_operator())
        .def("__ge__", [](const Trigger::Value& value, double x) { return value >= x; }, py::is_operator())
        .def("__lt__", [](const Trigger::Value& value, double x) { return value < x; }, py::is_operator())
        .def("__le__", [](const Trigger::Value& value, double x) { return value <= x; }, py::is_operator());
    trigger.def_static("Time", &Trigger::Time)
        .def_static("TimeToGoal", &Trigger::TimeToGoal)
        .def_static("JointPosition", &Trigger::JointPosition, py::arg("dof"))
        .def_static("TCPPosition", &Trigger::TCPPosition, py::arg("axis"))
        .def("__and__", [](const Trigger& left, const Trigger& right) { return left && right; }, py::is_operator())
        .def("__or__", [](const Trigger& left, const Trigger& right) { return left || right; }, py::is_operator());
}

void register_action(py::module_& module) {
    py::class_<Action>(module, "Action", py::module_local())
        // pybind11 wraps a Python callable so that calling, copying and destroying it take the
        // interpreter lock, as the streaming thread needs; None gives an Action without a callable.
        .def(py::init([](std::function<void(double)> method) { return Action {std::move(method)}; }),
             py::arg("method"));

    // Any callable stands for an Action where one is expected; None and non-callables do not.
    py::implicitly_convertible<py::function, Action>();
}

}  // namespace pelorn::binding
