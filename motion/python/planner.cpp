/*
 * Exposes planning requests and the planner to Python. A script fills a request, hands it to plan
 * and gets a trajectory back; unwrap turns the C++ variant of trajectory or error into a return
 * value or an exception. Motions can also be stored in the planner with add_motion and then
 * planned by name.
 */
#include <stdexcept>

#include "bindings.hpp"
#include "ostrel/planner.hpp"

namespace py = pybind11;

namespace ostrel::python {

namespace {

// A failed plan raises RuntimeError with the planning error's message.
Trajectory unwrap(PlanningResult&& result) {
    if (auto* e = std::get_if<PlanningError>(&result)) throw std::runtime_error(e->message);
    // Moves the trajectory out of the variant, so its sample vectors are not copied here.
    return std::get<Trajectory>(std::move(result));
}

}  // namespace

void register_planner(py::module_& m) {
    py::class_<PlanningError>(m, "PlanningError")
        .def(py::init<>())
        .def_readwrite("message", &PlanningError::message);

    // Reading waypoints builds a new Python list, so appending to it leaves the motion unchanged;
    // assign a whole list instead.
    py::class_<Motion>(m, "Motion")
        .def(py::init<std::string, std::shared_ptr<Robot>, std::optional<TargetPoint>, std::optional<TargetPoint>>(),
             py::arg("name") = "", py::arg("robot") = nullptr, py::arg("start") = py::none(), py::arg("goal") = py::none())
        .def_readwrite("name", &Motion::name)
        .def_readwrite("robot", &Motion::robot)
        .def_readwrite("start", &Motion::start)
        .def_readwrite("goal", &Motion::goal)
        .def_readwrite("waypoints", &Motion::waypoints)
        .def_readwrite("ignore_collisions", &Motion::ignore_collisions);

    // Created before its members because the enums below need it as their scope. Their values are
    // not exported, so Python writes LowLevelMotion.ControlInterface.Position.
    py::class_<LowLevelMotion> low(m, "LowLevelMotion");
    py::enum_<LowLevelMotion::ControlInterface>(low, "ControlInterface")
        .value("Position", LowLevelMotion::Position)
        .value("Velocity", LowLevelMotion::Velocity);
    // None is a keyword in Python and cannot follow a dot, hence None_.
    py::enum_<LowLevelMotion::Synchronization>(low, "Synchronization")
        .value("Time", LowLevelMotion::Time)
        .value("TimeIfNecessary", LowLevelMotion::TimeIfNecessary)
        .value("Phase", LowLevelMotion::Phase)
        .value("None_", LowLevelMotion::None);
    py::enum_<LowLevelMotion::DurationDiscretization>(low, "DurationDiscretization")
        .value("Continuous", LowLevelMotion::Continuous)
        .value("Discrete", LowLevelMotion::Discrete);
    low.def(py::init<std::shared_ptr<Robot>>(), py::arg("robot") = nullptr)
        .def_readwrite("robot", &LowLevelMotion::robot)
        .def_readwrite("start", &LowLevelMotion::start)
        .def_readwrite("goal", &LowLevelMotion::goal)
        .def_readwrite("intermediate_positions", &LowLevelMotion::intermediate_positions)
        .def_readwrite("minimum_duration", &LowLevelMotion::minimum_duration)
        .def_readwrite("control_interface", &LowLevelMotion::control_interface)
        .def_readwrite("synchronization", &LowLevelMotion::synchronization)
        .def_readwrite("duration_discretization", &LowLevelMotion::duration_discretization);

    using Point = std::optional<TargetPoint>;
    // The shared_ptr holder lets Python and C++ code own the same planner. get_motion gives a
    // copy, or None for an empty optional, so an edited motion must go through add_motion again to
    // take effect.
    py::class_<Planner, std::shared_ptr<Planner>>(m, "Planner")
        .def(py::init<std::shared_ptr<Environment>, double>(), py::arg("environment"), py::arg("delta_time"))
        .def(py::init<std::shared_ptr<Robot>, double>(), py::arg("robot"), py::arg("delta_time"))
        .def_readwrite("environment", &Planner::environment)
        .def_readwrite("delta_time", &Planner::delta_time)
        .def("add_motion", &Planner::add_motion, py::arg("motion"))
        .def("get_motion", &Planner::get_motion, py::arg("name"))
        .def(
            "plan", [](const Planner& p, const LowLevelMotion& motion) { return unwrap(p.plan(motion)); },
            py::arg("motion"), py::call_guard<py::gil_scoped_release>())
        .def(
            "plan",
            [](const Planner& p, const Motion& motion, const Point& start, const Point& goal) {
                // Runs without the GIL: the guard drops it after the arguments are converted and
                // takes it back before the result becomes a Python object. The body must therefore
                // not touch Python objects; unwrap throws a plain C++ exception, which is
                // translated once the GIL is held again.
                return unwrap(p.plan(motion, start, goal));
            },
            py::arg("motion"), py::arg("start") = py::none(), py::arg("goal") = py::none(),
            py::call_guard<py::gil_scoped_release>())
        .def(
            "plan",
            [](const Planner& p, const std::string& name, const Point& start, const Point& goal) {
                // pybind11 takes the first plan overload whose arguments convert, so the type of
                // the first argument picks the form of request.
                return unwrap(p.plan(name, start, goal));
            },
            py::arg("name"), py::arg("start") = py::none(), py::arg("goal") = py::none(),
            py::call_guard<py::gil_scoped_release>());
}

}  // namespace ostrel::python
