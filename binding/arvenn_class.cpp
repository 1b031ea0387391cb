/*
 * Exposes ArvennDriver to Python as a subclass of Driver, adding its constructors and the members
 * for payload, tool and analog mode. Both constructors pass the new driver through own, which ties
 * it to destroy as its deleter. The lock handling on destruction therefore applies wherever the
 * last reference is dropped, in Python or in C++.
 */
#include <array>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <ostrel/motion.hpp>

#include "arvenn/arvenn_driver.hpp"
#include "binding/registrations.hpp"

namespace py = pybind11;
using ostrel::drivers::ArvennDriver;
using ostrel::drivers::Driver;

namespace pelorn::binding {
namespace {

// The destructor joins the streaming thread, which may be waiting for the interpreter lock
// inside a Python action; dropping the last reference therefore releases the lock meanwhile.
void destroy(ArvennDriver* driver) {
    // The last reference may also go on a thread without the interpreter lock or after the
    // interpreter has ended. Releasing a lock that is not held is a fatal error, so the driver is
    // then deleted directly.
    if (Py_IsInitialized() && PyGILState_Check()) {
        py::gil_scoped_release release;
        delete driver;
    } else {
        delete driver;
    }
}

// If the shared pointer cannot allocate its control block, it calls the deleter before throwing,
// so the driver does not leak.
std::shared_ptr<ArvennDriver> own(ArvennDriver* driver) { return std::shared_ptr<ArvennDriver>(driver, destroy); }

}  // namespace

void register_arvenn_driver(py::module_& module) {
    py::class_<ArvennDriver, Driver, std::shared_ptr<ArvennDriver>> cls(module, "ArvennDriver");

    // Nested in the class, and export_values also makes the values reachable as
    // ArvennDriver.Current and ArvennDriver.Voltage.
    py::enum_<ArvennDriver::AnalogMode>(cls, "AnalogMode")
        .value("Current", ArvennDriver::AnalogMode::Current)
        .value("Voltage", ArvennDriver::AnalogMode::Voltage)
        .export_values();

    // Overloads are tried in this order: (planner, "host") fits the first, while (planner, robot,
    // "host") fails there because a robot is no string, and goes on to the second.
    cls.def(py::init([](std::shared_ptr<ostrel::Planner> planner, const std::string& host, bool sync_with_studio,
                        bool auto_connect) {
                return own(new ArvennDriver(std::move(planner), host, sync_with_studio, auto_connect));
            }),
            py::arg("planner"), py::arg("host"), py::arg("sync_with_studio") = false, py::arg("auto_connect") = true,
            "Create a ArvennDriver with planning capabilities (with move, stop, and\nsafety monitoring)")
        .def(py::init([](std::shared_ptr<ostrel::Planner> planner, std::shared_ptr<ostrel::Robot> robot,
                         const std::string& host, bool sync_with_studio, bool auto_connect) {
                 return own(
                     new ArvennDriver(std::move(planner), std::move(robot), host, sync_with_studio, auto_connect));
             }),
             py::arg("planner"), py::arg("robot"), py::arg("host"), py::arg("sync_with_studio") = false,
             py::arg("auto_connect") = true)
        .def("set_payload", &ArvennDriver::set_payload, py::arg("weight"), py::arg("center_of_gravity"))
        .def("set_tool", &ArvennDriver::set_tool, py::arg("name"))
        .def("set_analog_mode", &ArvennDriver::set_analog_mode, py::arg("name"), py::arg("mode"));
}

}  // namespace pelorn::binding
