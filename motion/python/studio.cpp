/*
 * Registers the studio connection with Python, along with the command, action and event types
 * nested inside it. The nested classes use the Studio class as their scope, so Python reaches them
 * as Studio.Command, Studio.Action and Studio.Events. Payloads cross the language border as JSON:
 * to_json takes Python objects in, and from_json brings them back.
 */
#include "bindings.hpp"
#include "ostrel/studio.hpp"

namespace py = pybind11;

namespace ostrel::python {

void register_studio(py::module_& m) {
    py::class_<Studio, std::shared_ptr<Studio>> studio(m, "Studio");

    py::class_<Studio::Command>(studio, "Command")
        .def(py::init([](const py::object& data, std::optional<std::string> robot) {
                 Studio::Command c;
                 // None leaves the payload unset, so no conversion is tried.
                 if (!data.is_none()) c.data = to_json(data);
                 c.robot = std::move(robot);
                 return c;
             }),
             py::arg("data") = py::none(), py::arg("robot") = py::none())
        .def_property(
            "data", [](const Studio::Command& c) { return c.data ? from_json(*c.data) : py::object(py::none()); },
            [](Studio::Command& c, const py::object& data) {
                // Both branches need one common type, hence the spelled-out optional; assigning
                // None clears the payload.
                c.data = data.is_none() ? std::nullopt : std::optional<nlohmann::json>(to_json(data));
            })
        .def_readwrite("robot", &Studio::Command::robot);

    py::class_<Studio::Action>(studio, "Action")
        .def(py::init<std::string>(), py::arg("name"))
        .def(py::init([](std::string name, const py::object& data) { return Studio::Action(std::move(name), to_json(data)); }),
             py::arg("name"), py::arg("data"))
        .def_readwrite("name", &Studio::Action::name)
        .def_readwrite("commands", &Studio::Action::commands)
        .def("to_json", [](const Studio::Action& a) { return a.to_json().dump(); });

    py::class_<Studio::Events>(studio, "Events")
        .def_static("set_joint_position", &Studio::Events::set_joint_position, py::arg("positions"),
                    py::arg("robot") = nullptr);

    // The guarded calls release the interpreter lock, so other Python threads keep running while
    // one of them blocks. Arguments are converted before the release.
    studio
        .def(py::init<bool, bool, double>(), py::arg("auto_sync") = false, py::arg("auto_connect") = true,
             py::arg("timeout") = 5.0, py::call_guard<py::gil_scoped_release>())
        .def("reconnect", &Studio::reconnect, py::arg("timeout"), py::call_guard<py::gil_scoped_release>())
        .def("disconnect", &Studio::disconnect, py::call_guard<py::gil_scoped_release>())
        .def("is_connected", &Studio::is_connected)
        .def("run_action", &Studio::run_action, py::arg("action"), py::call_guard<py::gil_scoped_release>())
        .def_readwrite("auto_sync", &Studio::auto_sync)
        .def_readonly("url", &Studio::url);
}

}  // namespace ostrel::python
