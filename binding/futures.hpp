#pragma once
#include <chrono>
#include <future>

#include <pybind11/pybind11.h>

namespace pelorn::binding {

// Registers std::shared_future<T> as a Python class that can be waited for and awaited.
// An await drives __next__ once per event-loop pass, so the loop never blocks on the driver.
template <class T>
void register_future(pybind11::module_& module, const char* name) {
    namespace py = pybind11;
    using Future = std::shared_future<T>;
    py::class_<Future>(module, name, py::module_local())
        .def("get", [](const Future& future) { return future.get(); },
             py::call_guard<py::gil_scoped_release>())
        .def("wait", [](const Future& future) { future.wait(); },
             py::call_guard<py::gil_scoped_release>())
        .def("__await__", [](const Future& future) { return Future(future); })
        .def("__next__", [](const Future& future) -> py::object {
            if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                return py::none();
            }
            py::object value = py::cast(future.get());
            // StopIteration carries the value as its first argument, also when it is a tuple.
            py::object stop = py::reinterpret_steal<py::object>(
                PyObject_CallOneArg(PyExc_StopIteration, value.ptr()));
            if (!stop) {
                throw py::error_already_set();
            }
            PyErr_SetObject(PyExc_StopIteration, stop.ptr());
            throw py::error_already_set();
        });
}

}  // namespace pelorn::binding
