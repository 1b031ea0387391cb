#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_robot.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

// Addresses loopback(200, x) belong to this file.

using arvenn::emulator::Channel;
using Mode = ArvennDriver::AnalogMode;

enum class Operation { GetDigital, SetDigital, GetAnalog, SetAnalog, SetMode };

constexpr const char* digital_refusal = "digital_index should be 0 to 15";

// Every byte of the records injected below: digital channels read 1, analog ones this value.
constexpr std::uint8_t pattern = 0x3F;
const float pattern_value = std::bit_cast<float>(0x3F3F3F3Fu);

// One I/O operation on one kind of name: the range of the controller client's function behind
// it, and where an accepted call lands on the wire.
struct IoKind {
    Operation operation;
    const char* prefix;
    int last;             // the highest name number whose channel the client's function serves
    bool prints_refusal;  // the client's function prints digital_refusal for a channel it refuses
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

// The digital functions serve channels 0 to 15 (control box) and the flags of the tool's six;
// the analog getters every float inside their record (control-box record of 63 bytes from byte
// 16: 11; extended record of 1,143 bytes from byte 1087: 14); the setters that take a byte serve
// all 256, but the tool's analog mode, sent one up, only 255.
const IoKind channels[] = {
    {Operation::GetDigital, "CDI", 16, true, 0, 0, 0},       {Operation::GetDigital, "CDO", 16, true, 0, 0, 0},
    {Operation::GetDigital, "FDI", 6, false, 0, 0, 0},       {Operation::GetDigital, "FDO", 6, false, 0, 0, 0},
    {Operation::SetDigital, "CDO", 16, true, 1603, 0, 0},    {Operation::SetDigital, "FDO", 256, false, 1603, 1, 0},
    {Operation::GetAnalog, "CAI", 11, false, 0, 0, 0},       {Operation::GetAnalog, "FAI", 14, false, 0, 0, 0},
    {Operation::SetAnalog, "CAO", 256, false, 1603, 0, 0},   {Operation::SetMode, "CAI", 256, false, 1604, 0, 0},
    {Operation::SetMode, "CAO", 256, false, 1604, 1, 0},     {Operation::SetMode, "FAI", 255, false, 1604, 0, 1},
};

// What the operation answered: a setter's bool, or a getter's optional value.
struct Answer {
    std::optional<bool> accepted;
    std::optional<double> value;
    bool getter;
};

Answer call(ArvennDriver& driver, Operation operation, const std::string& name) {
    switch (operation) {
    case Operation::GetDigital: {
        const auto value = driver.get_digital_input(name);
        return {std::nullopt, value ? std::optional<double>(*value) : std::nullopt, true};
    }
    case Operation::SetDigital: return {driver.set_digital_output(name, 1), std::nullopt, false};
    case Operation::GetAnalog: return {std::nullopt, driver.get_analog_input(name), true};
    case Operation::SetAnalog: return {driver.set_analog_output(name, 1.5), std::nullopt, false};
    case Operation::SetMode: return {driver.set_analog_mode(name, Mode::Voltage), std::nullopt, false};
    }
    return {};
}

std::size_t io_commands(const arvenn::emulator::Controller& controller) {
    return controller.count(1603) + controller.count(1604);
}

// Every kind of name at the ends of its client function's range and past a byte: a channel the
// function serves reaches it and is answered by it; one it refuses is answered as it refuses
// (a getter's 0 or 0.0, never an empty optional; the digital functions' line); one that its
// byte cannot hold is refused with nothing sent rather than wrapped onto channel 0 or 1.
TEST(ArvennIORange, ChannelsGoToTheControllerClientAsTheyAre) {
    EmulatedRobot emulated(pelorn_test::loopback(200, 1));
    auto& controller = emulated.controller;
    // The records read back are the ones injected here, never a later push.
    controller.set_monitoring_held(true);
    auto driver = emulated.make_driver();
    ASSERT_TRUE(controller.inject(Channel::Command, 101, std::vector<std::uint8_t>(517, pattern)));
    ASSERT_TRUE(controller.inject(Channel::Command, 103, std::vector<std::uint8_t>(63, pattern)));
    ASSERT_TRUE(controller.inject(Channel::Command, 112, std::vector<std::uint8_t>(1143, pattern)));
    ASSERT_TRUE(controller.wait_until(
        [&] {
            return driver->get_digital_input("FDI1") == 1 && driver->get_digital_input("CDI1") == 1 &&
                   driver->get_analog_input("FAI1") == static_cast<double>(pattern_value);
        },
        2000ms));

    for (const auto& c : channels) {
        const bool digital = c.operation == Operation::GetDigital;
        for (const int number : std::set<int> {0, 1, c.last, c.last + 1, 256, 257}) {
            const std::string name = c.prefix + std::to_string(number);
            SCOPED_TRACE(std::string(operation_name(c.operation)) + " " + name);
            const bool served = number >= 1 && number <= c.last;
            controller.clear();

            Answer answer;
            std::string printed;
            {
                StdoutCapture capture;
                answer = call(*driver, c.operation, name);
                if (!served && c.prints_refusal) {
                    EXPECT_TRUE(capture.wait_for(digital_refusal, 2000ms));
                }
                printed = capture.text();
            }
            if (served || !c.prints_refusal) {
                EXPECT_EQ(printed.find(digital_refusal), std::string::npos) << printed;
            }

            if (answer.getter) {
                ASSERT_TRUE(answer.value.has_value());
                const double expected = served ? (digital ? 1.0 : static_cast<double>(pattern_value)) : 0.0;
                EXPECT_EQ(*answer.value, expected);
                continue;
            }
            ASSERT_TRUE(answer.accepted.has_value());
            EXPECT_EQ(*answer.accepted, served);
            if (served) {
                // The channel's own number, whole.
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
                EXPECT_EQ(io_commands(controller), 1u);
            } else {
                // Nothing went: a later command, which the connection keeps in order behind
                // anything sent before it, arrives alone.
                ASSERT_TRUE(driver->set_digital_output("CDO1", 0));
                ASSERT_TRUE(controller.wait_for(1603, 2000ms).has_value());
                EXPECT_EQ(io_commands(controller), 1u);
            }
        }
    }
    EXPECT_EQ(controller.counters().bad_payloads, 0u);
}

}  // namespace
}  // namespace pelorn_test
