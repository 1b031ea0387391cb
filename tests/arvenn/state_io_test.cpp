/*
 * Checks, against an emulated controller, how the driver turns textual I/O names into reads and
 * writes, robot states into statuses, and when it accepts a tool or payload. Inputs go from a
 * value set on the emulator to the driver's getters; outputs go from a driver setter to what the
 * emulator holds. Most values arrive some time after the call that caused them, so the tests poll
 * with wait_until instead of comparing at once. The name parser is static and is tested without a
 * robot.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "emulated_robot.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

using ostrel::drivers::ControllerStatus;

// Addresses loopback(75, x) belong to this file.

TEST(ArvennAddress, NamesParseLikeTheController) {
    // An empty kind means that the name must be rejected; index and symbol are then not compared.
    struct Case {
        const char* name;
        std::optional<int> kind;
        int index;
        const char* symbol;
    };
    // The index is the number less one, so CDO16 gives 15, and CDI0 gives -1 because parsing makes
    // no range check. Blanks before the number are skipped and text after it is ignored. MOD names
    // keep their number as text in symbol and leave the index at 0.
    const Case cases[] = {
        {"CDI1", 0, 0, ""},   {"CDO16", 1, 15, ""}, {"CAI2", 2, 1, ""},       {"CAO1", 3, 0, ""},
        {"FDI3", 4, 2, ""},   {"FDO2", 5, 1, ""},   {"FAI1", 6, 0, ""},       {"FAO1", 7, 0, ""},
        {"MOD7", 8, 0, "7"},  {"CDI 3", 0, 2, ""},  {"CDI3abc", 0, 2, ""},    {"CDI0", 0, -1, ""},
        {"CDI", {}, 0, ""},   {"CD", {}, 0, ""},    {"", {}, 0, ""},          {"cdi1", {}, 0, ""},
        {"CDIx", {}, 0, ""},  {"MODspeed", {}, 0, ""}, {"XYZ1", {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto address = ArvennDriver::get_address(c.name);
        // Has to be an ASSERT: if an address came back for a name to be rejected, the lines below
        // would dereference the empty kind.
        ASSERT_EQ(address.has_value(), c.kind.has_value());
        if (address) {
            EXPECT_EQ(address->kind, *c.kind);
            EXPECT_EQ(address->index, c.index);
            EXPECT_EQ(address->symbol, c.symbol);
        }
    }
    // Eleven digits do not fit an int; this case throws, unlike a name without a number, which
    // gives an empty result.
    EXPECT_THROW(ArvennDriver::get_address("CDI99999999999"), std::out_of_range);
}

TEST(ArvennIO, ByNamesAgainstTheController) {
    EmulatedRobot emulated(pelorn_test::loopback(75, 1));
    // Only register 7 is created, so MOD7 has a value to read and MOD8 further down stands for a
    // register that does not exist.
    ASSERT_TRUE(emulated.controller.add_modbus_register("7", 4242));
    auto driver = emulated.make_driver();
    auto& controller = emulated.controller;

    // The emulator counts from 0 and the names from 1: channel 0 here is CDI1, tool channel 2 is
    // FDI3.
    controller.set_digital_input(0, true);
    controller.set_tool_digital_input(2, true);
    controller.set_analog_input(1, 2.5f);
    controller.set_tool_analog_input(0, 1.25f);
    ASSERT_TRUE(controller.wait_until([&] { return driver->get_digital_input("CDI1") == 1; }, 2000ms));
    EXPECT_EQ(driver->get_digital_input("CDI2"), 0);
    ASSERT_TRUE(controller.wait_until([&] { return driver->get_digital_input("FDI3") == 1; }, 2000ms));
    // 2.5 and 1.25 are exact in single precision, so comparing with == holds after the conversion
    // to double.
    ASSERT_TRUE(controller.wait_until([&] { return driver->get_analog_input("CAI2") == 2.5; }, 2000ms));
    ASSERT_TRUE(controller.wait_until([&] { return driver->get_analog_input("FAI1") == 1.25; }, 2000ms));
    ASSERT_TRUE(controller.wait_until([&] { return driver->get_digital_input("MOD7") == 4242; }, 2000ms));
    EXPECT_EQ(driver->get_digital_input("MODspeed"), std::nullopt);

    // Any non-zero value switches a digital output on: 5 is written here, and FDO2 reads back as 1
    // below.
    EXPECT_TRUE(driver->set_digital_output("FDO2", 5));
    EXPECT_TRUE(controller.wait_until([&] { return controller.tool_digital_output(1); }, 2000ms));
    EXPECT_TRUE(driver->set_digital_output("CDO3", 1));
    EXPECT_TRUE(controller.wait_until([&] { return controller.digital_output(2); }, 2000ms));
    EXPECT_TRUE(controller.wait_until([&] { return driver->get_digital_input("CDO3") == 1; }, 2000ms));
    EXPECT_TRUE(controller.wait_until([&] { return driver->get_digital_input("FDO2") == 1; }, 2000ms));
    EXPECT_TRUE(driver->set_digital_output("MOD7", 0x10005));  // the low 16 bits
    // Read without waiting: the register must hold the value by the time the setter returns.
    // 0x10005 is 65541, and 65541 - 65536 leaves 5.
    EXPECT_EQ(controller.modbus_value("7"), 5);
    EXPECT_FALSE(driver->set_digital_output("MOD8", 1));  // no such register
    EXPECT_TRUE(driver->set_analog_output("CAO1", 4.5));
    EXPECT_TRUE(controller.wait_until([&] { return controller.analog_output(0) == 4.5f; }, 2000ms));

    EXPECT_TRUE(driver->set_analog_mode("CAI1", ArvennDriver::AnalogMode::Voltage));
    EXPECT_TRUE(driver->set_analog_mode("CAO2", ArvennDriver::AnalogMode::Current));
    EXPECT_TRUE(driver->set_analog_mode("FAI1", ArvennDriver::AnalogMode::Voltage));
    // Voltage reads back as 1 and Current as 0.
    EXPECT_TRUE(controller.wait_until([&] { return controller.analog_mode(0, 0) == 1; }, 2000ms));
    EXPECT_TRUE(controller.wait_until([&] { return controller.analog_mode(1, 1) == 0; }, 2000ms));
    EXPECT_TRUE(controller.wait_until([&] { return controller.analog_mode(0, 1) == 1; }, 2000ms));  // tool: one up

    // Names of the wrong kind never reach the controller.
    controller.clear();
    EXPECT_FALSE(driver->set_digital_output("CDI1", 1));
    EXPECT_FALSE(driver->set_analog_output("CAI1", 1.0));
    // FAO1 parses as a valid address, yet reads, writes and mode changes all turn it down.
    EXPECT_FALSE(driver->set_digital_output("FAO1", 1));
    EXPECT_FALSE(driver->set_analog_output("FAO1", 1.0));
    EXPECT_FALSE(driver->set_analog_mode("FAO1", ArvennDriver::AnalogMode::Voltage));
    EXPECT_EQ(driver->get_digital_input("FAO1"), std::nullopt);
    EXPECT_EQ(driver->get_analog_input("FAO1"), std::nullopt);
    EXPECT_EQ(driver->get_analog_input("CDI1"), std::nullopt);
    EXPECT_THROW(driver->get_digital_input("CDI99999999999"), std::out_of_range);
    // Gives a command sent by mistake time to arrive; without the pause a count of zero would
    // prove little.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(controller.count(1603) + controller.count(1604) + controller.count(1608), 0u);
}

TEST(ArvennIO, WithoutHandlesNothingIsAsked) {
    // Without handles the getters give an empty result and the setters false, and the state still
    // has six joints, all zero, so callers can index it.
    EmulatedRobot emulated(pelorn_test::loopback(75, 2));
    auto driver = emulated.make_driver(false);
    EXPECT_EQ(driver->get_digital_input("CDI1"), std::nullopt);
    EXPECT_FALSE(driver->set_digital_output("CDO1", 1));
    EXPECT_EQ(driver->get_analog_input("CAI1"), std::nullopt);
    EXPECT_FALSE(driver->set_analog_output("CAO1", 1.0));
    EXPECT_FALSE(driver->set_analog_mode("CAI1", ArvennDriver::AnalogMode::Current));
    EXPECT_FALSE(driver->set_tool("gripper"));
    EXPECT_FALSE(driver->set_payload(1.0f, {0, 0, 0.1f}));
    EXPECT_EQ(driver->get_current_state().position, std::vector<double>(6, 0.0));
}

TEST(ArvennStatus, RobotStatesMapToStatuses) {
    EmulatedRobot emulated(pelorn_test::loopback(75, 3));
    auto driver = emulated.make_driver();
    struct Case {
        int state;
        int status;
    };
    const Case cases[] = {
        {1, ControllerStatus::ReadyToMove.code},
        {2, ControllerStatus::ReadyToMove.code},
        {3, ControllerStatus::EnableRequired.code},
        {10, ControllerStatus::EnableRequired.code},
        {5, ControllerStatus::ManualInterventionRequired.code},
        {6, ControllerStatus::ManualInterventionRequired.code},
        {9, ControllerStatus::ManualInterventionRequired.code},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        emulated.controller.set_robot_state(c.state);
        EXPECT_TRUE(emulated.controller.wait_until([&] { return driver->get_controller_status().code == c.status; },
                                                   2000ms));
    }

    // Handles but no connection: not asked at all.
    driver->disconnect();
    // The emulator was last set to state 9, which would read as ManualInterventionRequired, so
    // this status comes from the driver's own knowledge of the connection.
    EXPECT_EQ(driver->get_controller_status().code, ControllerStatus::Disconnected.code);
    EXPECT_EQ(driver->get_controller_status().message, "Disconnected");
}

TEST(ArvennSettings, ToolAndPayloadOnlyBeforeEnabling) {
    EmulatedRobot emulated(pelorn_test::loopback(75, 4));
    auto driver = emulated.make_driver();

    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(driver->set_tool("gripper"));
    // set_tool blocks for at least 50 ms even when it succeeds, so it does not belong in a
    // time-critical path.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(emulated.controller.tool_name(), "gripper");

    EXPECT_TRUE(driver->set_payload(2.5f, {0.0f, 0.01f, 0.05f}));
    const auto record = emulated.controller.payload_record();
    // floats_at takes an offset in bytes and a count of floats: the mass comes first, then the
    // three coordinates of the centre of gravity. The two floats at byte 20 are filled in by the
    // driver, as the caller passes nothing for them.
    EXPECT_EQ(floats_at({record.begin(), record.end()}, 0, 4), (std::vector<float> {2.5f, 0.0f, 0.01f, 0.05f}));
    EXPECT_EQ(floats_at({record.begin(), record.end()}, 20, 2), (std::vector<float> {-10000.0f, -10000.0f}));

    ASSERT_EQ(driver->enable().code, Result::Success.code);
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(driver->set_tool("welder"));
    EXPECT_FALSE(driver->set_payload(1.0f, {0, 0, 0}));
    // Refusals are not quick either: the two calls together take at least 100 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(emulated.controller.tool_name(), "gripper");
}

}  // namespace
}  // namespace pelorn_test
