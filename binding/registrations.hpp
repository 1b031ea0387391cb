/*
 * Declares the registration functions that fill the module; register_arvenn_driver must follow
 * register_driver, because pybind11 has to know the base class Driver before a class derived from
 * it.
 */
#pragma once
#include <pybind11/pybind11.h>

namespace pelorn::binding {

// The module body registers these in this order.
void register_result(pybind11::module_& module);
void register_futures(pybind11::module_& module);
void register_controller_status(pybind11::module_& module);
void register_robot_state(pybind11::module_& module);
void register_triggers(pybind11::module_& module);
void register_action(pybind11::module_& module);
void register_driver(pybind11::module_& module);
void register_arvenn_driver(pybind11::module_& module);

}  // namespace pelorn::binding
