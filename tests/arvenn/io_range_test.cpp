#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "emulated_robot.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

// Addresses loopback(200, x) belong to this file.

using Mode = ArvennDriver::AnalogMode;

enum class Operation { GetDigital, SetDigital, GetAnalog, SetAnalog, SetMode };

// One I/O operation on one kind of name, and where an accepted call lands on the wire.
struct Channel {
    Operation operation;
    const char* prefix;
    int last;             // the highest number the name may carry
    std::uint16_t code;   // 1603 output, 1604 analog mode; 0 for getters
    std::uint8_t group;   // 1603: location (0 control box, 1 tool); 1604: direction (0 in, 1 out)
    int channel_shift;    // the controller numbers tool analog inputs one up
};

const char* operation_name(Operation operation) {
    switch (operation) {
    case Operation::GetDigital: return "get_digital_input";
    case Operation::SetDigital: return "set_digital_output";
    case Operation::GetAnalog: return "get_analog_input";
    case Operation::SetAnalog: return "set_analog_output";
    case Operation::SetMode: return "set_analog_mode";
    }
    return "";
}

const Channel channels[] = {
    {Operation::GetDigital, "CDI", 16, 0, 0, 0},     {Operation::GetDigital, "CDO", 16, 0, 0, 0},
    {Operation::GetDigital, "FDI", 6, 0, 0, 0},      {Operation::GetDigital, "FDO", 6, 0, 0, 0},
    {Operation::SetDigital, "CDO", 16, 1603, 0, 0},  {Operation::SetDigital, "FDO", 6, 1603, 1, 0},
    {Operation::GetAnalog, "CAI", 5, 0, 0, 0},       {Operation::GetAnalog, "FAI", 14, 0, 0, 0},
    {Operation::SetAnalog, "CAO", 256, 1603, 0, 0},  {Operation::SetMode, "CAI", 5, 1604, 0, 0},
    {Operation::SetMode, "CAO", 256, 1604, 1, 0},    {Operation::SetMode, "FAI", 14, 1604, 0, 1},
};

// What the operation answered: a setter's bool, or whether a getter gave a value.
bool call(ArvennDriver& driver, Operation operation, const std::string& name) {
    switch (operation) {
    case Operation::GetDigital: return driver.get_digital_input(name).has_value();
    case Operation::SetDigital: return driver.set_digital_output(name, 1);
    case Operation::GetAnalog: return driver.get_analog_input(name).has_value();
    case Operation::SetAnalog: return driver.set_analog_output(name, 1.5);
    case Operation::SetMode: return driver.set_analog_mode(name, Mode::Voltage);
    }
    return false;
}

std::size_t io_commands(const arvenn::emulator::Controller& controller) {
    return controller.count(1603) + controller.count(1604);
}

TEST(ArvennIORange, NamesBeyondTheirKindAreRefusedAndNothingIsSent) {
    EmulatedRobot emulated(pelorn_test::loopback(200, 1));
    auto driver = emulated.make_driver();
    auto& controller = emulated.controller;

    for (const auto& c : channels) {
        for (const int number : {0, 1, c.last, c.last + 1, 257}) {
            const std::string name = c.prefix + std::to_string(number);
            SCOPED_TRACE(std::string(operation_name(c.operation)) + " " + name);
            const bool accepted = number >= 1 && number <= c.last;
            controller.clear();
            EXPECT_EQ(call(*driver, c.operation, name), accepted);
            if (!accepted || c.code == 0) {
                continue;
            }
            // An accepted name reaches its own channel, whole.
            const auto packet = controller.wait_for(c.code, 2000ms);
            ASSERT_TRUE(packet.has_value());
            if (c.code == 1603) {
                ASSERT_EQ(packet->payload.size(), 8u);
                EXPECT_EQ(packet->payload[0], c.group);
                EXPECT_EQ(packet->payload[3], number - 1);
            } else {
                ASSERT_EQ(packet->payload.size(), 3u);
                EXPECT_EQ(packet->payload[0], c.group);
                EXPECT_EQ(packet->payload[1], number - 1 + c.channel_shift);
            }
        }
    }

    // Nothing of the refused names was sent: a last accepted command, which the connection keeps
    // in order behind anything sent before it, arrives alone.
    controller.clear();
    for (const auto& c : channels) {
        for (const int number : {0, c.last + 1, 257, -1, 512, 65536}) {
            call(*driver, c.operation, c.prefix + std::to_string(number));
        }
    }
    ASSERT_TRUE(driver->set_digital_output("CDO1", 0));
    ASSERT_TRUE(controller.wait_for(1603, 2000ms).has_value());
    EXPECT_EQ(io_commands(controller), 1u);
    EXPECT_EQ(controller.counters().bad_payloads, 0u);
}

}  // namespace
}  // namespace pelorn_test
