#pragma once
// The parts of the ostrel Python module, registered in this order.
#include <nlohmann/json.hpp>

#include "ostrel/python_types.hpp"

namespace ostrel::python {

void register_values(pybind11::module_& m);
void register_robots(pybind11::module_& m);
void register_planner(pybind11::module_& m);
void register_studio(pybind11::module_& m);

nlohmann::json to_json(const pybind11::handle& value);
pybind11::object from_json(const nlohmann::json& value);

}  // namespace ostrel::python
