#pragma once

// The arm behind the emulated controller: six wire joints in degrees, the measured position
// following the target with a first-order lag, and the robot state byte.

#include <array>

#include "arvenn/emulator/controller.hpp"

namespace arvenn::emulator {

class SimulatedRobot {
public:
    SimulatedRobot(int dof, const Joints& initial, double time_constant);

    // One servo cycle of dt seconds; true when the robot state changed.
    bool tick(double dt);

    bool can_move() const { return servos_on_ && (state_ == 1 || state_ == 2); }
    void servo_target(const Joints& degrees);
    // Joint velocities held for `duration` seconds of cycles, then zero.
    void speed(const Joints& degrees_per_second, double duration);
    void hold();  // stop where it stands
    void teleport(const Joints& degrees);

    void servo_on();   // state 1
    void servo_off();  // state 3
    void set_state(int state);
    int state() const { return state_; }
    bool servos_on() const { return servos_on_; }
    int control_mode() const { return servos_on_ ? 1 : 0; }
    void set_following_error(double degrees) { following_error_ = degrees; }

    Joints measured_position() const;
    const Joints& velocity() const { return velocity_; }
    const Joints& target() const { return target_; }

private:
    bool active(int joint) const { return active_[joint]; }

    std::array<bool, 6> active_{};
    double time_constant_;
    Joints position_{}, velocity_{}, target_{}, speed_{};
    double speed_left_ = 0.0;
    double following_error_ = 0.0;
    bool target_moved_ = false;
    int still_cycles_ = 0;
    int state_ = 3;
    bool servos_on_ = false;
};

}  // namespace arvenn::emulator
