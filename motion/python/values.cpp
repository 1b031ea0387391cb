/*
 * Registers the value types that planning takes and returns: versions, return codes, states,
 * frames, waypoints, robot maps and trajectories. Small lambdas stand in where Python needs
 * another shape than C++, such as a printable form, equality or a list of numbers. The robot map
 * needs the most care, since it must behave as a mapping, accept a plain dict and never be
 * mistaken for a list.
 */
#include <pybind11/operators.h>
#include <pybind11/stl_bind.h>

#include "bindings.hpp"
#include "ostrel/error.hpp"
#include "ostrel/state.hpp"
#include "ostrel/trajectory.hpp"
#include "ostrel/version.hpp"

namespace py = pybind11;

namespace ostrel::python {

using Map = points::RobotMap<std::vector<double>, Waypoint, CartesianWaypoint>;

void register_values(py::module_& m) {
    py::class_<VersionNumber>(m, "VersionNumber")
        .def(py::init<>())
        .def(py::init([](uint64_t major, uint64_t minor, uint64_t patch) { return VersionNumber {major, minor, patch}; }),
             py::arg("major"), py::arg("minor"), py::arg("patch"))
        .def_readwrite("major", &VersionNumber::major)
        .def_readwrite("minor", &VersionNumber::minor)
        .def_readwrite("patch", &VersionNumber::patch)
        .def("to_string", &VersionNumber::to_string)
        .def("__str__", &VersionNumber::to_string)
        .def("__repr__", [](const VersionNumber& v) { return "VersionNumber(" + v.to_string() + ")"; });
    // The library's own global, so that writing it from Python changes what the library reports.
    m.attr("version_number") = py::cast(&version_number, py::return_value_policy::reference);

    // Equality and hash both use the code alone, so ReturnCode(1, "a") and ReturnCode(1, "b") are
    // equal and share one dictionary key. Python cannot write the fields, which keeps the hash of
    // a stored key stable.
    py::class_<utils::ReturnCode>(m, "ReturnCode")
        .def(py::init([](int code, std::string message) { return utils::ReturnCode {code, std::move(message)}; }),
             py::arg("code"), py::arg("message") = "")
        .def_readonly("code", &utils::ReturnCode::code)
        .def_readonly("message", &utils::ReturnCode::message)
        // Codes identify outcomes; the message is only their description.
        .def(
            "__eq__", [](const utils::ReturnCode& a, const utils::ReturnCode& b) { return a.code == b.code; },
            py::is_operator())
        .def(
            "__ne__", [](const utils::ReturnCode& a, const utils::ReturnCode& b) { return a.code != b.code; },
            py::is_operator())
        .def("__hash__", [](const utils::ReturnCode& a) { return py::hash(py::int_(a.code)); })
        .def("__repr__", [](const py::object& self) {
            // Taking self as a Python object lets the text show the name of a Python subclass, and
            // !r puts quotes around the message.
            const auto& r = self.cast<const utils::ReturnCode&>();
            return py::str("{}({}, {!r})").format(self.get_type().attr("__name__"), r.code, r.message);
        });

    // Velocity and acceleration may be left out and are then empty vectors, not zeros of the right
    // length.
    py::class_<State>(m, "State")
        .def(py::init<>())
        .def(py::init([](double time, std::vector<double> p, std::vector<double> v, std::vector<double> a) {
                 return State {time, std::move(p), std::move(v), std::move(a)};
             }),
             py::arg("time"), py::arg("position"), py::arg("velocity") = std::vector<double> {},
             py::arg("acceleration") = std::vector<double> {})
        .def_readwrite("time", &State::time)
        .def_readwrite("position", &State::position)
        .def_readwrite("velocity", &State::velocity)
        .def_readwrite("acceleration", &State::acceleration)
        .def("__repr__", [](const State& s) {
            return py::str("State(time={}, position={})").format(s.time, py::cast(s.position));
        });

    // The printed form is a from_euler call with six numbers, so pasting it back rebuilds the
    // frame.
    py::class_<Frame>(m, "Frame")
        .def(py::init<>())
        .def_static("Identity", &Frame::Identity)
        .def_static("from_translation", &Frame::from_translation, py::arg("x"), py::arg("y"), py::arg("z"))
        .def_static("from_euler", &Frame::from_euler, py::arg("x"), py::arg("y"), py::arg("z"), py::arg("a"),
                    py::arg("b"), py::arg("c"))
        .def(py::self * py::self)
        .def("inverse", &Frame::inverse)
        .def("translational_distance", &Frame::translational_distance, py::arg("other"))
        .def("angular_distance", &Frame::angular_distance, py::arg("other"))
        .def("to_euler", &Frame::to_euler)
        .def_property_readonly("translation",
                               [](const Frame& f) {
                                   // The three numbers are copied one by one, so this property
                                   // needs no Eigen conversion in the bindings.
                                   const Eigen::Vector3d t = f.translation();
                                   return std::vector<double> {t.x(), t.y(), t.z()};
                               })
        .def("__repr__", [](const Frame& f) { return py::str("Frame.from_euler{}").format(py::tuple(py::cast(f.to_euler()))); });

    // This base must be registered before the two waypoint classes, because pybind11 refuses a
    // class whose base it does not know yet.
    py::class_<Element>(m, "Element")
        .def(py::init<>())
        .def_readwrite("name", &Element::name)
        .def_readwrite("origin", &Element::origin)
        .def_readwrite("tags", &Element::tags);

    // Python inherits name, origin and tags from Element. The argument picks the constructor:
    // Waypoint(6) takes the joint count, Waypoint([0.1, 0.2]) the position.
    py::class_<Waypoint, Element>(m, "Waypoint")
        .def(py::init<>())
        .def(py::init<std::size_t>(), py::arg("degrees_of_freedom"))
        .def(py::init<const std::vector<double>&>(), py::arg("position"))
        .def(py::init<const std::vector<double>&, const std::vector<double>&, const std::vector<double>&>(),
             py::arg("position"), py::arg("velocity"), py::arg("acceleration"))
        .def_readwrite("position", &Waypoint::position)
        .def_readwrite("velocity", &Waypoint::velocity)
        .def_readwrite("acceleration", &Waypoint::acceleration)
        .def("__repr__", [](const Waypoint& w) { return py::str("Waypoint({})").format(py::cast(w.position)); });

    // Without a reference_config the optional stays empty, and the planner seeds inverse
    // kinematics from the preceding point if there is one.
    py::class_<CartesianWaypoint, Element>(m, "CartesianWaypoint")
        .def(py::init<>())
        .def(py::init<const Frame&, std::optional<std::vector<double>>>(), py::arg("frame"),
             py::arg("reference_config") = py::none())
        .def_readwrite("frame", &CartesianWaypoint::frame)
        .def_readwrite("reference_config", &CartesianWaypoint::reference_config);

    // Shared, not module-local as bind_map makes a map of unbound keys, so that other modules'
    // signatures name this class.
    auto robot_map = py::bind_map<Map>(m, "RobotMap", py::module_local(false));
    // A class with __getitem__ passes for a sequence, and list conversions (a goal's list of
    // joint values is tried first) would then index it with numbers and fail loudly. Keys are
    // names, so the map keeps only the mapping protocol.
    auto* type = reinterpret_cast<PyTypeObject*>(robot_map.ptr());
    if (type->tp_as_sequence) {
        // The interpreter's sequence check looks at this slot, while lookup by key goes through
        // the mapping slot and keeps working. This has to come after bind_map has added
        // __getitem__, since adding it later would fill the slot again.
        type->tp_as_sequence->sq_item = nullptr;
        // The slot was changed behind the interpreter's back, so its cached lookups for this type
        // must be dropped.
        PyType_Modified(type);
    }
    // Builds a map from a dict by converting each key to a string and each value to one of the
    // point kinds. An entry that does not convert makes the cast throw, so no partly filled map is
    // returned.
    robot_map.def(py::init([](const py::dict& d) {
                 Map map;
                 for (const auto& [k, v] : d) map[k.cast<std::string>()] = v.cast<Map::mapped_type>();
                 return map;
             }),
             py::arg("points"));
    // Lets callers pass a plain dict wherever a robot map is expected. The conversion calls the
    // dict constructor registered above, so it depends on that one being there.
    py::implicitly_convertible<py::dict, Map>();

    // Since __len__ is the sample count and there is no __bool__, a trajectory of size 0 counts as
    // false in a Python condition.
    py::class_<Trajectory>(m, "Trajectory")
        .def(py::init<>())
        .def(py::init<std::size_t>(), py::arg("degrees_of_freedom"))
        .def_readwrite("id", &Trajectory::id)
        .def_readwrite("motion", &Trajectory::motion)
        .def_readwrite("degrees_of_freedom", &Trajectory::degrees_of_freedom)
        .def_readwrite("duration", &Trajectory::duration)
        .def_readwrite("times", &Trajectory::times)
        .def_readwrite("positions", &Trajectory::positions)
        .def_readwrite("velocities", &Trajectory::velocities)
        .def_readwrite("accelerations", &Trajectory::accelerations)
        .def("size", &Trajectory::size)
        .def("__len__", &Trajectory::size)
        .def("empty", &Trajectory::empty)
        .def("front", &Trajectory::front)
        .def("back", &Trajectory::back)
        .def("state_at", &Trajectory::state_at, py::arg("time"))
        .def("slice", &Trajectory::slice, py::arg("first"), py::arg("last") = 1000000000)
        .def("append", &Trajectory::append, py::arg("other"))
        .def("__repr__", [](const Trajectory& t) {
            // Prints the sample count and the duration rather than the samples themselves.
            return py::str("Trajectory(samples={}, duration={})").format(t.size(), t.duration);
        });
}

}  // namespace ostrel::python
