/*
 * Creates the pelorn_py module on import: the entry point tests the interpreter version, then
 * makes the module and has initialise fill it. A C++ exception on the way becomes a Python import
 * error.
 */
#include <pybind11/pybind11.h>

#include "binding/registrations.hpp"
#include "binding/version_check.hpp"

namespace py = pybind11;

namespace {

// Has static storage because Python keeps a pointer to the definition after the entry point has
// returned.
py::module_::module_def module_definition;

void initialise(py::module_& module) {
    using namespace pelorn::binding;
    module.attr("__doc__") = "Ostrel Driver for Arvenn Robots.";
    module.attr("__version__") = "1.1.15";
    register_result(module);
    register_futures(module);
    register_controller_status(module);
    register_robot_state(module);
    register_triggers(module);
    register_action(module);
    register_driver(module);
    register_arvenn_driver(module);
}

}  // namespace

// Written out instead of PYBIND11_MODULE so that the version test is our own, testable one.
extern "C" PYBIND11_EXPORT PyObject* PyInit_pelorn_py() {
    // The adjacent literals join into one "major.minor" string, whereas Py_GetVersion adds the
    // patch number and build details, so plain equality would fail.
    constexpr const char* compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    const char* runtime = Py_GetVersion();
    if (!pelorn::binding::python_version_matches(compiled, runtime)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     compiled, runtime);
        // Null with an exception set tells Python that the import failed.
        return nullptr;
    }
    PYBIND11_ENSURE_INTERNALS_READY
    auto module = py::module_::create_extension_module("pelorn_py", nullptr, &module_definition);
    try {
        initialise(module);
        return module.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
