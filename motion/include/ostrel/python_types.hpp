#pragma once
// For Python extension modules that pass the motion library's types: the robot map is a bound
// class of the ostrel module, not a dict, so every module that converts it must see it as opaque.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "ostrel/waypoint.hpp"

PYBIND11_MAKE_OPAQUE(ostrel::points::RobotMap<std::vector<double>, ostrel::Waypoint, ostrel::CartesianWaypoint>)
