/*
 * Defines the ostrel Python module; base and default-argument types must be registered before the
 * bindings that use them.
 */
#include "bindings.hpp"

PYBIND11_MODULE(ostrel, m) {
    m.doc() = "The ostrel motion library: robots, kinematics, trajectories, planning and the studio client.";
    ostrel::python::register_values(m);
    ostrel::python::register_robots(m);
    ostrel::python::register_planner(m);
    ostrel::python::register_studio(m);
}
