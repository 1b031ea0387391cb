/*
 * Simulates the arm one cycle at a time. Commands only set a target or a speed; tick moves the
 * target by the speed, lets the position follow it, and switches between states 1 and 2 as motion
 * starts and ends. Commands are ignored unless can_move holds.
 */
#include "simulated_robot.hpp"

#include <cmath>

namespace arvenn::emulator {

namespace {
// Cycles without motion after which a moving robot (state 2) is standing again (state 1).
constexpr int kStillCycles = 5;
constexpr double kStillVelocity = 1e-3;  // degrees per second
}  // namespace

SimulatedRobot::SimulatedRobot(int dof, const Joints& initial, double time_constant)
    : time_constant_(time_constant > 0 ? time_constant : 0.010) {
    // With five axes the joint left out is index 3, not the last one; otherwise the first dof
    // joints are active.
    for (int j = 0; j < 6; ++j) active_[j] = dof == 5 ? j != 3 : j < dof;
    teleport(initial);
}

void SimulatedRobot::teleport(const Joints& degrees) {
    for (int j = 0; j < 6; ++j) {
        // The target moves too, or the next tick would pull the arm back to the old one.
        position_[j] = target_[j] = active(j) ? degrees[j] : 0.0;
        velocity_[j] = speed_[j] = 0.0;
    }
    speed_left_ = 0.0;
}

void SimulatedRobot::servo_target(const Joints& degrees) {
    if (!can_move()) return;
    speed_left_ = 0.0;
    for (int j = 0; j < 6; ++j) {
        if (!active(j)) continue;
        // Remembered until the next tick, so even a tiny change of target counts as motion.
        if (degrees[j] != target_[j]) target_moved_ = true;
        target_[j] = degrees[j];
    }
}

void SimulatedRobot::speed(const Joints& degrees_per_second, double duration) {
    if (!can_move()) return;
    speed_ = degrees_per_second;
    speed_left_ = duration > 0 ? duration : 0.0;
}

void SimulatedRobot::hold() {
    target_ = position_;
    speed_left_ = 0.0;
}

void SimulatedRobot::servo_on() {
    // Only when the servos were off, so a second call does not stop a motion under way.
    if (!servos_on_) hold();
    servos_on_ = true;
    state_ = 1;
    still_cycles_ = 0;
}

void SimulatedRobot::servo_off() {
    servos_on_ = false;
    state_ = 3;
    hold();
}

// States 3 and 10 switch the servos off, 1 and 2 switch them on, and 5, 6 and 9 hold the arm with
// the servos as they are. Any other value changes only the number.
void SimulatedRobot::set_state(int state) {
    switch (state) {
        case 3:
        case 10:
            servos_on_ = false;
            hold();
            break;
        case 1:
        case 2:
            if (!servos_on_) hold();
            servos_on_ = true;
            break;
        case 5:
        case 6:
        case 9:
            hold();
            break;
        default:
            break;
    }
    state_ = state;
    still_cycles_ = 0;
}

Joints SimulatedRobot::measured_position() const {
    Joints m = position_;
    for (int j = 0; j < 6; ++j)
        if (active(j)) m[j] -= following_error_;
    return m;
}

bool SimulatedRobot::tick(double dt) {
    // Written this way round so that NaN is refused as well.
    if (!(dt > 0)) return false;
    const bool moving_allowed = can_move();
    // The exact solution of the lag, so the result does not depend on how time is sliced: 1 ms at
    // a constant of 10 ms covers 9.5 % of the remaining way.
    const double alpha = 1.0 - std::exp(-dt / time_constant_);
    if (moving_allowed && speed_left_ > 0) {
        // The last step is cut short: with 3 ms left and a 4 ms cycle it covers 3 ms, so the
        // distance is speed times duration.
        const double step = std::min(dt, speed_left_);
        for (int j = 0; j < 6; ++j) {
            if (!active(j) || speed_[j] == 0.0) continue;
            target_[j] += speed_[j] * step;
            target_moved_ = true;
        }
        speed_left_ -= step;
    }
    bool moving = target_moved_;
    for (int j = 0; j < 6; ++j) {
        if (!active(j)) continue;
        const double before = position_[j];
        position_[j] += (target_[j] - position_[j]) * alpha;
        // The lag alone would approach the target without quite reaching it.
        if (std::abs(target_[j] - position_[j]) < 1e-9) position_[j] = target_[j];
        velocity_[j] = (position_[j] - before) / dt;
        if (std::abs(velocity_[j]) > kStillVelocity) moving = true;
    }
    target_moved_ = false;
    // The position still settles when motion is not allowed, but the state is left alone.
    if (!moving_allowed) return false;
    if (moving) {
        still_cycles_ = 0;
        if (state_ == 1) {
            state_ = 2;
            return true;
        }
    } else if (state_ == 2 && ++still_cycles_ >= kStillCycles) {
        // Reached on the fifth still cycle in a row; any motion in between starts the count again.
        state_ = 1;
        return true;
    }
    return false;
}

}  // namespace arvenn::emulator
