#pragma once
#include <ostrel/state.hpp>

// A state read from the controller: time (s), joint positions (rad), velocities (rad/s) and
// accelerations (rad/s^2), one entry per joint of the driven robot.
struct RobotState : public ostrel::State {};
