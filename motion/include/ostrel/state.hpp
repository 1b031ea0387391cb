#pragma once
#include <vector>

namespace ostrel {

// The kinematic state of all joints of a robot at one instant.
struct State {
    double time = 0;
    std::vector<double> position, velocity, acceleration;
};

}  // namespace ostrel
