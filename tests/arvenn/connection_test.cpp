/*
 * Checks the driver's connection life cycle against the emulated controller: failed construction,
 * connecting late, disconnecting, reconnecting and destruction in mid-motion. The tests compare
 * the driver's own state with what the controller recorded, and use packet sequence numbers to
 * prove the order of steps. Connecting and enabling are separate: a reconnect leaves the motors
 * off, so enable has to follow before a motion is accepted. Where the controller has to notice a
 * closed or new connection by itself, the tests poll with a time-out.
 */
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <ostrel/error.hpp>

#include "emulated_robot.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

using ostrel::drivers::ControllerStatus;

// Addresses loopback(71, x) belong to this file.

TEST(ArvennConnection, ConstructionWithoutControllerThrows) {
    auto arm = ostrel::RobotArm::generic_six_axis("arm");
    auto planner = std::make_shared<ostrel::Planner>(std::make_shared<ostrel::Environment>(arm), 0.004);
    try {
        ArvennDriver driver(planner, pelorn_test::loopback(71, 1));
        // FAIL returns from the test, so the catch block runs only for the driver's own exception.
        FAIL() << "constructed without a controller";
    } catch (const ostrel::OstrelError& error) {
        EXPECT_EQ(error.tag, "driver");
        EXPECT_EQ(error.message, "Could not connect to the robot.");
        // what() wraps the tag and the message in a fixed layout with line breaks and a tab, so
        // the whole text is compared.
        EXPECT_STREQ(error.what(), "\n[ostrel.exception.driver]\n\tCould not connect to the robot.\n");
    }
}

// The rail adds one joint to the six of the arm. The message must name both the limit and the
// actual count of 7.
TEST(ArvennConnection, RobotWithMoreThanSixJointsIsRefused) {
    // No controller listens here: a refusal after trying to connect would say so instead.
    auto robot = std::make_shared<ostrel::CompositeRobot>(
        "arm-on-rail", std::vector<std::shared_ptr<ostrel::Robot>> {std::make_shared<ostrel::LinearAxis>("rail", 2.0),
                                                                    ostrel::RobotArm::generic_six_axis("arm")});
    auto planner = std::make_shared<ostrel::Planner>(std::make_shared<ostrel::Environment>(robot), 0.004);
    try {
        ArvennDriver driver(planner, pelorn_test::loopback(71, 2));
        FAIL() << "a 7-joint robot was accepted";
    } catch (const ostrel::OstrelError& error) {
        EXPECT_EQ(error.tag, "driver");
        EXPECT_NE(error.message.find("at most 6 joints"), std::string::npos) << error.message;
        EXPECT_NE(error.message.find("'7'"), std::string::npos) << error.message;
    }
}

TEST(ArvennConnection, WithoutAutoConnectNothingHappensUntilReconnect) {
    EmulatedRobot emulated(pelorn_test::loopback(71, 3));
    auto driver = emulated.make_driver(false);
    EXPECT_FALSE(driver->is_connected());
    // The handles are null only until the first connection; the disconnect test shows that they
    // stay allocated afterwards.
    EXPECT_EQ(driver->handles, nullptr);
    EXPECT_EQ(driver->get_controller_status().code, ControllerStatus::Disconnected.code);
    // Before any state has been read the position is six zeros, not an empty vector, so a caller
    // cannot tell it from a real zero pose.
    EXPECT_EQ(driver->get_current_joint_position(), std::vector<double>(6, 0.0));
    EXPECT_EQ(driver->enable().code, Result::ErrorControllerConnection.code);
    // Disable and disconnect succeed with nothing to undo, so clean-up code may call them in any
    // state, while enable needs a connection.
    EXPECT_EQ(driver->disable().code, Result::Success.code);
    EXPECT_TRUE(driver->disconnect());
    EXPECT_EQ(driver->handles, nullptr);
    EXPECT_EQ(emulated.controller.command_connections(), 0u);
    EXPECT_TRUE(emulated.controller.packets().empty());

    // A different value for each joint, in degrees, makes a swapped joint or a missed conversion
    // to radians visible in the position checks below.
    emulated.controller.set_position({10, 20, 30, 40, 50, 60});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(driver->reconnect());
    // Only a lower bound is checked for the connection's built-in waits: a slow machine may
    // lengthen them but cannot shorten them.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_TRUE(driver->is_connected());
    EXPECT_EQ(emulated.controller.command_connections(), 1u);
    EXPECT_TRUE(emulated.controller.realtime_connected());

    // Two control-authority requests, 0 then 2.
    const auto authority = emulated.controller.packets(1812);
    ASSERT_EQ(authority.size(), 2u);
    EXPECT_EQ(authority[0].payload, std::vector<std::uint8_t> {0});
    EXPECT_EQ(authority[1].payload, std::vector<std::uint8_t> {2});
    EXPECT_GE(authority[1].arrival - authority[0].arrival, 450ms);

    // Connected means the position was read once.
    const auto position = driver->current_state.position;
    ASSERT_EQ(position.size(), 6u);
    EXPECT_NEAR(position[0], radians(10), 1e-6);
    EXPECT_NEAR(position[5], radians(60), 1e-6);
    EXPECT_EQ(driver->get_controller_status().code, ControllerStatus::EnableRequired.code);
}

TEST(ArvennConnection, DisconnectThenReconnectInOneProcess) {
    EmulatedRobot emulated(pelorn_test::loopback(71, 4));
    auto driver = emulated.make_driver();
    ASSERT_TRUE(driver->is_connected());

    EXPECT_TRUE(driver->disconnect());
    EXPECT_FALSE(driver->is_connected());
    // Non-null handles therefore do not mean connected; is_connected has to be asked.
    EXPECT_NE(driver->handles, nullptr);
    // The controller sees the closed connection in its own time, hence the polling.
    EXPECT_TRUE(emulated.controller.wait_until([&] { return emulated.controller.command_connections() == 0; }, 2000ms));
    EXPECT_EQ(emulated.controller.count(6502), 1u);
    EXPECT_EQ(driver->get_controller_status().code, ControllerStatus::Disconnected.code);
    EXPECT_EQ(driver->run_async(smooth_move(std::vector<double>(6, 0.0), std::vector<double>(6, 0.1), 0.5)).get().code,
              Result::ErrorControllerConnection.code);

    ASSERT_TRUE(driver->reconnect());
    EXPECT_TRUE(driver->is_connected());
    EXPECT_TRUE(emulated.controller.wait_until([&] { return emulated.controller.command_connections() == 1; }, 2000ms));
    EXPECT_TRUE(emulated.controller.realtime_connected());
    EXPECT_EQ(driver->enable().code, Result::Success.code);
}

TEST(ArvennConnection, ReconnectWhileEnabledDisablesFirst) {
    EmulatedRobot emulated(pelorn_test::loopback(71, 5));
    auto driver = emulated.enabled_driver();
    // Drops the packets of connecting and enabling, so those found below come from the reconnect.
    emulated.controller.clear();

    ASSERT_TRUE(driver->reconnect());
    // The streaming thread was stopped and the servos switched off before the new connection.
    const auto stop = emulated.controller.wait_for(6602, 0ms);
    const auto servo_off = emulated.controller.wait_for(1163, 0ms);
    const auto connect = emulated.controller.wait_for(6501, 0ms);
    // Each result may be empty, and the comparisons below dereference them, so the test must end
    // here if one is missing.
    ASSERT_TRUE(stop && servo_off && connect);
    EXPECT_LT(stop->sequence, servo_off->sequence);
    EXPECT_LT(servo_off->sequence, connect->sequence);
    EXPECT_EQ(servo_off->payload, std::vector<std::uint8_t> {0});
    EXPECT_TRUE(emulated.controller.wait_until([&] { return emulated.controller.command_connections() == 1; }, 2000ms));
    // Reconnecting does not restart the stream; the caller has to enable again.
    EXPECT_FALSE(driver->keep_streaming.load());
}

TEST(ArvennConnection, UnreachableStudioIsOnlyWarnedAbout) {
    // Nothing listens on this port.
    const std::string refused = "ws://" + pelorn_test::loopback(71, 6) + ":9";
    // Set before the driver is constructed, and put back when the test ends.
    ScopedEnv studio("OSTREL_STUDIO_URL", refused.c_str());
    EmulatedRobot emulated(pelorn_test::loopback(71, 6));
    // Capturing starts before the driver exists so that an early warning is not lost. Being
    // declared earlier, it also outlives the driver.
    StdoutCapture output;
    // Built directly because make_driver passes false for the third argument, which must be true
    // here.
    auto driver = std::make_shared<ArvennDriver>(emulated.planner, emulated.address, true, true);
    EXPECT_TRUE(driver->is_connected());
    EXPECT_TRUE(output.wait_for("[ostrel.driver] Could not connect to Studio.", 2000ms)) << output.text();
}

TEST(ArvennConnection, DestructionWhileMovingCompletesTheMotion) {
    EmulatedRobot emulated(pelorn_test::loopback(71, 7));
    auto driver = emulated.enabled_driver();
    auto future = driver->run_async(smooth_move(std::vector<double>(6, 0.0), std::vector<double>(6, 0.5), 5.0));
    ASSERT_TRUE(emulated.controller.wait_for_count(6701, 10, 2000ms));
    // Dropping the test's pointer runs the destructor, which must complete the pending motion. The
    // future stays valid because its shared state does not belong to the driver.
    driver.reset();
    ASSERT_TRUE(completes_within(future, 0ms));
    EXPECT_EQ(future.get().code, Result::ErrorTrajectoryAborted.code);
    EXPECT_TRUE(emulated.controller.wait_until([&] { return emulated.controller.command_connections() == 0; }, 2000ms));
}

}  // namespace
}  // namespace pelorn_test
