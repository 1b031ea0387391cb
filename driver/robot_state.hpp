#pragma once
#include <ostrel/state.hpp>

// A state read from the controller: time, joint positions, velocities and accelerations.
struct RobotState : public ostrel::State {};
