#pragma once
#include <cstddef>

namespace ostrel::drivers::arvenn {

// The controller's arrays always hold six joints.
constexpr std::size_t controller_joints = 6;

constexpr double pi = 3.141592653589793;

inline double to_radians(float degrees) { return (static_cast<double>(degrees) * pi) / 180.0; }

inline float to_degrees(double radians) { return static_cast<float>((radians * 180.0) / pi); }

// The controller joint of a driver joint: a five-joint arm leaves the controller's fourth joint out.
inline std::size_t controller_joint(std::size_t degrees_of_freedom, std::size_t joint) {
    return (degrees_of_freedom == 5 && joint >= 3) ? joint + 1 : joint;
}

}  // namespace ostrel::drivers::arvenn
