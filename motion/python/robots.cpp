/*
 * Exposes the robot models and the environment to Python. Robot comes first because the arm, axis
 * and composite classes name it as their base, and they inherit its limits, member iteration and
 * repr. All of them are held by shared_ptr, so a robot can belong to a script, a composite and an
 * environment at once.
 */
#include "bindings.hpp"
#include "ostrel/robot.hpp"

namespace py = pybind11;

namespace ostrel::python {

void register_robots(py::module_& m) {
    // The limit vectors convert to new lists on reading, so change them by assigning a whole list.
    // get_next_robot maps the empty pointer to None: start with None, pass each result back in,
    // and stop when None returns.
    py::class_<Robot, std::shared_ptr<Robot>>(m, "Robot")
        .def(py::init<std::string, std::size_t>(), py::arg("name"), py::arg("degrees_of_freedom") = 0)
        .def_readwrite("name", &Robot::name)
        .def_readwrite("control_rate", &Robot::control_rate)
        .def_readwrite("min_position", &Robot::min_position)
        .def_readwrite("max_position", &Robot::max_position)
        .def_readwrite("max_velocity", &Robot::max_velocity)
        .def_readwrite("max_acceleration", &Robot::max_acceleration)
        .def_readwrite("max_jerk", &Robot::max_jerk)
        .def("get_degrees_of_freedom", &Robot::get_degrees_of_freedom)
        .def_property_readonly("degrees_of_freedom", &Robot::get_degrees_of_freedom)
        .def("get_next_robot", &Robot::get_next_robot, py::arg("current") = nullptr)
        .def("__repr__", [](const py::object& self) {
            // Takes the Python object rather than a Robot to learn its actual class: a RobotArm
            // named arm prints as RobotArm('arm').
            return py::str("{}('{}')").format(self.get_type().attr("__name__"), self.cast<const Robot&>().name);
        });

    // The braces fill the struct by position, so the argument order must match its field order.
    // Only theta may be left out.
    py::class_<DenavitHartenberg>(m, "DenavitHartenberg")
        .def(py::init([](double a, double alpha, double d, double theta) { return DenavitHartenberg {a, alpha, d, theta}; }),
             py::arg("a"), py::arg("alpha"), py::arg("d"), py::arg("theta") = 0.0)
        .def_readwrite("a", &DenavitHartenberg::a)
        .def_readwrite("alpha", &DenavitHartenberg::alpha)
        .def_readwrite("d", &DenavitHartenberg::d)
        .def_readwrite("theta", &DenavitHartenberg::theta);

    // The Frame defaults become Python objects while this runs, so Frame must already be
    // registered or the import fails. inverse_kinematics returns None when it finds no solution,
    // and releases the GIL while it searches.
    py::class_<RobotArm, Robot, std::shared_ptr<RobotArm>>(m, "RobotArm")
        .def(py::init<std::string, std::vector<DenavitHartenberg>, Frame, Frame>(), py::arg("name"),
             py::arg("dh_parameters"), py::arg("base") = Frame::Identity(), py::arg("flange_to_tcp") = Frame::Identity())
        .def_readwrite("dh_parameters", &RobotArm::dh_parameters)
        .def_readwrite("base", &RobotArm::base)
        .def_readwrite("flange_to_tcp", &RobotArm::flange_to_tcp)
        .def("calculate_tcp", &RobotArm::calculate_tcp, py::arg("joints"))
        .def("inverse_kinematics", &RobotArm::inverse_kinematics, py::arg("tcp"), py::arg("seed"),
             py::call_guard<py::gil_scoped_release>())
        .def_static("generic_six_axis", &RobotArm::generic_six_axis, py::arg("name"))
        .def_static("generic_five_axis", &RobotArm::generic_five_axis, py::arg("name"));

    py::class_<LinearAxis, Robot, std::shared_ptr<LinearAxis>>(m, "LinearAxis")
        .def(py::init<std::string, double>(), py::arg("name"), py::arg("length"))
        .def_readonly("length", &LinearAxis::length);

    // get_robots gives a new list of the same shared robots: editing the list leaves the composite
    // alone, editing a robot in it does not.
    py::class_<CompositeRobot, Robot, std::shared_ptr<CompositeRobot>>(m, "CompositeRobot")
        .def(py::init<std::string, std::vector<std::shared_ptr<Robot>>>(), py::arg("name"), py::arg("robots"))
        .def("get_robots", &CompositeRobot::get_robots);

    // Robots come back as their derived class, such as RobotArm, because Robot is polymorphic;
    // get_robot gives None for an unknown name.
    py::class_<Environment, std::shared_ptr<Environment>>(m, "Environment")
        .def(py::init<>())
        .def(py::init<std::shared_ptr<Robot>>(), py::arg("robot"))
        .def("add_robot", &Environment::add_robot, py::arg("robot"))
        .def("get_robots", &Environment::get_robots)
        .def("get_robot", &Environment::get_robot, py::arg("name"));
}

}  // namespace ostrel::python
