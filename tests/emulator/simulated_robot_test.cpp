// The simulated arm: lag, velocity, speed commands, states.

#include <gtest/gtest.h>

#include <cmath>

#include "simulated_robot.hpp"

using arvenn::emulator::Joints;
using arvenn::emulator::SimulatedRobot;

TEST(EmulatorRobot, MeasuredFollowsTheTargetWithAFirstOrderLag) {
    SimulatedRobot r(6, Joints{}, 0.010);
    r.servo_target({10, 0, 0, 0, 0, 0});  // servos off: ignored
    r.tick(0.004);
    EXPECT_EQ(r.target()[0], 0.0);
    r.servo_on();
    r.servo_target({10, -20, 0, 0, 0, 0});
    EXPECT_TRUE(r.tick(0.004));  // standing -> moving
    EXPECT_EQ(r.state(), 2);
    // One 4 ms tick against a 10 ms lag covers 1 - exp(-0.4), about 0.33 of the way: 3.3 of 10
    // degrees.
    const double step = 10 * (1 - std::exp(-0.4));
    EXPECT_NEAR(r.measured_position()[0], step, 1e-9);
    EXPECT_NEAR(r.velocity()[0], step / 0.004, 1e-6);
    EXPECT_NEAR(r.measured_position()[1], -2 * step, 1e-9);
    // With the first tick this makes 124 ms, or 12.4 time constants, leaving about 0.00004 degrees
    // to go.
    for (int i = 0; i < 30; ++i) r.tick(0.004);
    EXPECT_NEAR(r.measured_position()[0], 10, 1e-3);
    for (int i = 0; i < 100 && r.state() == 2; ++i) r.tick(0.004);
    EXPECT_EQ(r.state(), 1);
    r.set_following_error(2.0);
    EXPECT_NEAR(r.measured_position()[0], 8, 1e-3);
    EXPECT_EQ(r.target()[0], 10);
}

TEST(EmulatorRobot, SpeedCommandsIntegrateForTheirTimeOnly) {
    SimulatedRobot r(6, Joints{}, 0.010);
    r.servo_on();
    r.speed({100, 0, 0, 0, 0, 0}, 0.06);
    // The command covers 60 / 4 = 15 ticks. The other 35 must add nothing to the target, and they
    // give the lagging position time to settle.
    for (int i = 0; i < 50; ++i) r.tick(0.004);
    EXPECT_NEAR(r.target()[0], 6.0, 1e-9);  // 100 deg/s for 60 ms, then nothing
    EXPECT_NEAR(r.measured_position()[0], 6.0, 1e-3);
    r.hold();
    r.servo_off();
    EXPECT_EQ(r.state(), 3);
    EXPECT_EQ(r.control_mode(), 0);
}

TEST(EmulatorRobot, FiveJointArmHasNoFourthWireJoint) {
    SimulatedRobot r(5, Joints{1, 2, 3, 4, 5, 6}, 0.010);
    // Index 3 reads 0 although the start value there is 4; the other joints keep their places, so
    // the last one stays at index 5.
    EXPECT_EQ(r.measured_position(), (Joints{1, 2, 3, 0, 5, 6}));
    r.servo_on();
    r.servo_target({1, 2, 3, 40, 5, 7});
    for (int i = 0; i < 50; ++i) r.tick(0.004);
    EXPECT_EQ(r.measured_position()[3], 0.0);
    EXPECT_NEAR(r.measured_position()[5], 7.0, 1e-3);
}

TEST(EmulatorRobot, SafetyStatesHoldTheRobot) {
    SimulatedRobot r(6, Joints{}, 0.010);
    r.servo_on();
    r.servo_target({10, 0, 0, 0, 0, 0});
    r.tick(0.004);
    for (int state : {5, 6, 9}) {
        r.set_state(state);
        r.servo_target({50, 0, 0, 0, 0, 0});
        // Below 10 means that the new 50 was refused and also that the earlier target of 10 was
        // given up on entering the state.
        EXPECT_LT(r.target()[0], 10) << state;
        EXPECT_TRUE(r.servos_on());
    }
    // Unlike the three states above, this one also switches the servos off.
    r.set_state(10);
    EXPECT_FALSE(r.servos_on());
    EXPECT_EQ(r.control_mode(), 0);
}
