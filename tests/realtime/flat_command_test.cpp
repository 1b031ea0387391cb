// The flat functions of the command and monitoring channel, against the controller emulator.

#include "controller/flat_connection.hpp"
#include "controller/flat_control.hpp"
#include "controller/flat_io.hpp"
#include "controller/ndk_handler.hpp"
#include "controller/process_state.hpp"
#include "tests/realtime/wait_until.hpp"

#include <arvenn/emulator/controller.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>
#include "loopback.hpp"

using namespace std::chrono_literals;
using arvenn::emulator::Controller;
using ArvennLink::CNDKHandler;
using rt_test::WaitUntil;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs the flat functions against a controller emulator held by the fixture and judges them from
// both ends: the handle's return values and getters, and the packets the emulator recorded. Each
// test opens its own loopback address, then polls before reading, because what the emulator holds
// reaches the getters only after a delay. Commands are compared as raw payload bytes, so a changed
// layout or order fails. The expected output record is eight bytes, with the value as a float at
// byte 4.
Bytes Output(std::uint8_t location, std::uint8_t signal, std::uint8_t index, float value)
{
    // The four zeros are room for the float. Output(0, 1, 0, 4.5f) gives 0, 1, 1, 0 and then, on a
    // little-endian machine, 00 00 90 40.
    Bytes b{location, 1, signal, index, 0, 0, 0, 0};
    std::memcpy(b.data() + 4, &value, 4);
    return b;
}

// gtest builds a new fixture for each test, so packet counts and emulated state never carry over.
// Opening is left to the test body instead of a SetUp, which lets a test prepare the emulator
// first, as the Modbus one does with its registers.
class FlatCommand : public testing::Test {
protected:
    // The emulator has to be started before the connection is opened, or nothing would answer. The
    // return type must stay void, since ASSERT_TRUE returns from the function it stands in.
    void Open(const std::string& address)
    {
        emulator.start(address);
        h = _CreateRobotControl();
        ASSERT_TRUE(_open_connection(h, address.c_str(), 12345));
    }
    // Runs after a failed assertion too, so the handle is released either way; the null check
    // covers a test that never opened. The emulator stops last, so the handle closes against a
    // live peer. A test may already have closed the handle, as a second close is accepted.
    void TearDown() override
    {
        if (h) {
            _close_connection(h);
            _DestroyRobotControl(h);
        }
        emulator.stop();
    }
    // The payloads of the code that arrived after `from` packets of it.
    std::vector<Bytes> Sent(std::uint16_t code, std::size_t from = 0)
    {
        std::vector<Bytes> out;
        auto packets = emulator.packets(code);
        // With `from` at or beyond the number of packets the loop does not run and the result is
        // empty.
        for (std::size_t i = from; i < packets.size(); ++i)
            out.push_back(packets[i].payload);
        return out;
    }

    Controller emulator;
    CNDKHandler* h = nullptr;
};

} // namespace

// One live connection but two 1001 packets is the proof of a replacement: keeping the old
// connection would leave the count of 1001 at one, and leaking it would leave two connections.
TEST_F(FlatCommand, OpeningReadsTheFlangeBoardAndReplacesAnOpenConnection)
{
    Open(pelorn_test::loopback(53, 1));
    // Read without a wait, so the version must already be stored when the open returns.
    EXPECT_EQ(std::string(FLANGEBOARD_VERSION), "FB0201");
    EXPECT_TRUE(CheckNewFlange());
    EXPECT_TRUE(emulator.wait_until([&] { return emulator.command_connections() == 1; }, 2s));

    testing::internal::CaptureStdout();
    EXPECT_TRUE(_open_connection(h, pelorn_test::loopback(53, 1).c_str(), 12345));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // whatever follows the address is left open.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Already connected : " + pelorn_test::loopback(53, 1), 0), 0u);
    EXPECT_TRUE(emulator.wait_until([&] { return emulator.command_connections() == 1; }, 3s));
    EXPECT_EQ(emulator.count(1001), 2u);

    EXPECT_TRUE(_close_connection(h));
    EXPECT_EQ(_get_robot_state(h), 15);  // the disconnect's reset follows the state 3
    // A close with nothing open still answers true and leaves state 3.
    auto* fresh = _CreateRobotControl();
    EXPECT_TRUE(_close_connection(fresh));
    EXPECT_EQ(_get_robot_state(fresh), 3);
    _DestroyRobotControl(fresh);
    // Destroying a null handle has to be accepted.
    _DestroyRobotControl(nullptr);
    // The version text outlives the connection.
    EXPECT_EQ(std::string(FLANGEBOARD_VERSION), "FB0201");
}

// Two codes carry all of these calls: 1603 for output values and 1604 for analog modes. Within a
// code the expected order is the order of the calls.
TEST_F(FlatCommand, OutputsAndAnalogModesGoOutAsRecords)
{
    Open(pelorn_test::loopback(53, 2));
    EXPECT_TRUE(_set_digital_output(h, 15, true));
    EXPECT_TRUE(_set_tool_digital_output(h, 2, false));
    EXPECT_TRUE(_set_analog_output(h, 0, 4.5f));
    EXPECT_TRUE(_SetCtrlBoxDigitalOutput(h, 3, true));
    // These three go out as 1604 with three bytes: 0 for input or 1 for output, the channel, the
    // mode. Tool index 0 becomes 0, 1, 1, while control box input 2 keeps its number and becomes
    // 0, 2, 1.
    EXPECT_TRUE(_set_mode_tool_analog_input(h, 0, 1));
    EXPECT_TRUE(_set_mode_analog_output(h, 1, 0));
    EXPECT_TRUE(_set_mode_analog_input(h, 2, 1));

    testing::internal::CaptureStdout();
    EXPECT_FALSE(_set_digital_output(h, 16, true));
    // As unsigned, -1 is the largest value there is, so a single upper bound turns it away just
    // like 16.
    EXPECT_FALSE(_get_digital_input(h, static_cast<unsigned>(-1)));
    EXPECT_FALSE(_get_digital_output(h, 16));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "digital_index should be 0 to 15\ndigital_index should be 0 to 15\n"
              "digital_index should be 0 to 15\n");

    // The calls can return before the emulator has read the packets, so both counts are awaited
    // before any payload is compared. The refused index 16 must leave no trace: the 1603 list
    // holds the four accepted calls and nothing else.
    ASSERT_TRUE(emulator.wait_for_count(1603, 4, 2s));
    ASSERT_TRUE(emulator.wait_for_count(1604, 3, 2s));
    // Digital and analog outputs share the record: the third byte is 0 for digital and 1 for
    // analog, and true travels as 1.0f. The first byte is 1 for the tool and 0 otherwise.
    EXPECT_EQ(Sent(1603), (std::vector<Bytes>{Output(0, 0, 15, 1.0f), Output(1, 0, 2, 0.0f),
                                             Output(0, 1, 0, 4.5f), Output(0, 0, 3, 1.0f)}));
    // The tool's analog channel goes out one above its index.
    EXPECT_EQ(Sent(1604), (std::vector<Bytes>{{0, 1, 1}, {1, 1, 0}, {0, 2, 1}}));
    EXPECT_TRUE(emulator.wait_until([&] { return _get_digital_output(h, 15) && _get_digital_output(h, 3); }, 2s));
    EXPECT_FALSE(_get_tool_digital_output(h, 2));
    EXPECT_EQ(emulator.counters().malformed(), 0u);
}

TEST_F(FlatCommand, InputGettersReadTheirRecordsAndNothingOutsideThem)
{
    Open(pelorn_test::loopback(53, 3));
    emulator.set_digital_input(3, true);
    emulator.set_analog_input(2, 1.5f);
    emulator.set_tool_digital_input(4, true);
    emulator.set_tool_analog_input(0, 2.5f);
    emulator.set_tool_analog_input(1, 3.5f);
    // Waits for one tool value and one control box value, so that both groups have reached the
    // handle before the single reads below.
    ASSERT_TRUE(WaitUntil([&] { return _get_tool_analog_input(h, 1) == 3.5f && _get_digital_input(h, 3); }));
    EXPECT_FALSE(_get_digital_input(h, 2));
    EXPECT_FLOAT_EQ(_get_analog_input(h, 2), 1.5f);
    EXPECT_FLOAT_EQ(_GetCtrlBoxAnalogInput(h, 2), 1.5f);
    EXPECT_TRUE(_get_tool_digital_input(h, 4));
    EXPECT_TRUE(_GetToolDigitalInput(h, 4));
    EXPECT_FALSE(_get_tool_digital_input(h, 3));
    EXPECT_FLOAT_EQ(_get_tool_analog_input(h, 0), 2.5f);

    // 6 is the first index past the tool's digital signals, and the extremes would expose an
    // offset that overflows. For the control box 6 is a valid input, so 16, the first one beyond
    // its range, takes its place.
    for (int index : {-1, 6, 1000, 100000, INT_MAX, INT_MIN}) {
        EXPECT_FALSE(_get_tool_digital_input(h, index)) << index;
        EXPECT_FALSE(_get_tool_digital_output(h, index)) << index;
        EXPECT_FALSE(_GetCtrlBoxDigitalInput(h, index == 6 ? 16 : index)) << index;
        // Index 6 is left out here: the test makes no claim about what the analog getters return
        // for it.
        if (index < 0 || index >= 1000) {
            EXPECT_EQ(_get_analog_input(h, index), 0.0f) << index;
            EXPECT_EQ(_get_tool_analog_input(h, index), 0.0f) << index;
        }
    }
    const float* q = _get_current_posj(h);
    const float* v = _get_current_velj(h);
    for (int j = 0; j < 6; ++j) {
        EXPECT_EQ(q[j], 0.0f);
        EXPECT_EQ(v[j], 0.0f);
    }
}

TEST_F(FlatCommand, JointPositionsComeFromTheMonitoringRecord)
{
    Open(pelorn_test::loopback(53, 4));
    // Six different values with alternating signs, so a swapped joint or a lost sign shows.
    emulator.set_position({10, -20, 30, -40, 50, -60});
    ASSERT_TRUE(WaitUntil([&] { return _get_current_posj(h)[5] == -60.0f; }));
    const float* q = _get_current_posj(h);
    const float expected[6] = {10, -20, 30, -40, 50, -60};
    for (int j = 0; j < 6; ++j)
        EXPECT_FLOAT_EQ(q[j], expected[j]);
}

// Names must match in full: "pres" does not find "pressure". An unknown name reads 0, the same as
// a register holding 0, which is why both registers start with other values.
TEST_F(FlatCommand, ModbusRegistersByName)
{
    emulator.add_modbus_register("pressure", 77);
    emulator.add_modbus_register("temp", 5);
    Open(pelorn_test::loopback(53, 5));
    ASSERT_TRUE(WaitUntil([&] { return _get_modbus_input(h, "pressure") == 77; }));
    EXPECT_EQ(_GetModbusValue(h, "temp"), 5);
    EXPECT_EQ(_get_modbus_input(h, "pres"), 0);
    EXPECT_EQ(_get_modbus_input(h, "missing"), 0);
    EXPECT_EQ(_get_modbus_input(h, ""), 0);

    EXPECT_TRUE(_set_modbus_output(h, "temp", 9));
    // Checked without a wait, so the set may return only once the controller has taken the value.
    // The handle's own getter follows later and is polled.
    EXPECT_EQ(emulator.modbus_value("temp"), std::optional<std::uint16_t>(9));
    EXPECT_TRUE(WaitUntil([&] { return _get_modbus_input(h, "temp") == 9; }));
    EXPECT_FALSE(_SetModbusValue(h, "nope", 1));
}

TEST_F(FlatCommand, ModbusLookupStaysInsideItsHundredEntries)
{
    Open(pelorn_test::loopback(53, 8));
    // A list that claims 300 registers; the last of its 100 entries is the one asked for.
    Bytes list(3402, 0);
    // The list is a two-byte count and then entries of 34 bytes, a name of 32 and a value of 2: 2
    // + 100 * 34 = 3402. The last entry starts at 2 + 99 * 34 = 3368 and its value at 3400.
    // Trusting the count of 300 would read up to byte 10202.
    const std::uint16_t count = 300, value = 42;
    std::memcpy(list.data(), &count, 2);
    std::memcpy(list.data() + 2 + 99 * 34, "last", 4);
    std::memcpy(list.data() + 2 + 99 * 34 + 32, &value, 2);
    // The emulator's own list follows every 100 ms: inject until one is read in between.
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        ASSERT_TRUE(emulator.inject(arvenn::emulator::Channel::Command, 104, list));
        // Each try waits 20 ms, far less than the gap between the emulator's lists, so an
        // overwritten list is soon injected again. A hundred tries bound the loop to about two
        // seconds of waiting.
        seen = WaitUntil([&] { return _get_modbus_input(h, "last") == 42; }, 20ms);
        if (seen) {
            // A name that is not there takes the lookup through the whole table, so it must end at
            // entry 100 whatever the count says.
            EXPECT_EQ(_get_modbus_input(h, "absent"), 0);
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(FlatCommand, RobotControlSendsOnlyWhatTheStateAllows)
{
    Open(pelorn_test::loopback(53, 6));
    ASSERT_EQ(_get_robot_state(h), 3);  // safe off, safety mode 6 as stored at construction
    struct Step {
        int state;             // the controller's robot state first, or -1 to leave it
        std::uint8_t code;
        bool result;
        std::uint16_t sent;    // the command that goes out, 0 for none
    };
    // The rows run in order on one connection and build on each other: code 1 is refused in the
    // third row and accepted once code 0 has changed the mode. `result` and `sent` are separate
    // because a call can answer true and send nothing, as code 3 does in state 1.
    const Step steps[] = {
        {-1, 8, false, 0},    {-1, 255, false, 0},  {-1, 1, false, 0},  // mode 6: only code 0
        {-1, 2, false, 0},    {-1, 6, false, 0},    {-1, 7, false, 0},
        {-1, 0, true, 1714},  {-1, 1, true, 1714},                       // 6 -> (5, 1) -> (5, 2)
        {-1, 3, true, 1713},                                             // the safe-off reset
        {1, 3, true, 0},      {1, 4, false, 0},     {1, 2, false, 0},
        {5, 2, true, 1111},                                              // the safe-stop reset
        {9, 6, true, 1714},   {8, 7, true, 1111},
    };
    for (const auto& step : steps) {
        if (step.state >= 0) {
            emulator.set_robot_state(step.state);
            // The handle must have seen the new state before the call, or the step would be judged
            // by the old one.
            ASSERT_TRUE(WaitUntil([&] { return _get_robot_state(h) == step.state; })) << step.state;
        }
        const auto before = emulator.packets().size();
        EXPECT_EQ(_SetRobotControl(h, step.code), step.result) << int(step.code) << " in " << step.state;
        // The version query's answer comes once the controller has taken what was sent before it.
        ArvennLink::_SYSTEM_VERSION version{};
        ASSERT_TRUE(_GetSystemVersion(h, &version));
        std::vector<std::uint16_t> sent;
        auto all = emulator.packets();
        // `before` counted packets of every code, so it indexes this unfiltered list. The filter
        // then leaves the step's own command, or nothing.
        for (std::size_t i = before; i < all.size(); ++i)
            if (all[i].channel == arvenn::emulator::Channel::Command && all[i].code > 1000 &&
                all[i].code != 1810)
                sent.push_back(all[i].code);
        EXPECT_EQ(sent, step.sent ? std::vector<std::uint16_t>{step.sent} : std::vector<std::uint16_t>{})
            << int(step.code) << " in " << step.state;
        // Lets the reset finish here, so that its change of state does not fall into a later row.
        if (step.code == 3 && step.sent) {
            EXPECT_TRUE(WaitUntil([&] { return _get_robot_state(h) == 1; }, 3s));
        }
    }
    // The two 1111 packets differ in their byte: 0 from code 2 in state 5, and 3 from code 7 in
    // state 8. The safety mode checked next was set by the last 1714, code 6 in state 9.
    EXPECT_EQ(Sent(1111), (std::vector<Bytes>{{0}, {3}}));
    EXPECT_EQ(emulator.safety_mode(), 3);
    EXPECT_EQ(emulator.counters().malformed(), 0u);
}

TEST_F(FlatCommand, ModeStopServoAndConfigurationForwardToTheirCommands)
{
    Open(pelorn_test::loopback(53, 7));
    EXPECT_TRUE(_manage_access_control(h, 2));
    EXPECT_TRUE(_ManageAccessControl(h, 0));
    EXPECT_TRUE(_set_robot_system(h, 1));
    EXPECT_TRUE(_servo_off(h, 0));
    EXPECT_TRUE(_release_protective_stop(h, 3));
    // Manual mode: the tool and the payload may be set.
    EXPECT_TRUE(_set_tool(h, "gripper"));
    const float cog[3] = {0.1f, 0.2f, 0.3f};
    EXPECT_TRUE(_set_workpiece_weight(h, 2.5f, cog, 0, 0, -10000.0f, -10000.0f));
    EXPECT_TRUE(_set_robot_mode(h, 1));
    // Read without a wait: once the set has returned, the getter must already give the new mode.
    EXPECT_EQ(_get_robot_mode(h), 1);
    EXPECT_EQ(_GetRobotMode(h), 1);
    EXPECT_TRUE(_set_safety_mode(h, 1, 2));

    ASSERT_TRUE(emulator.wait_for_count(1812, 2, 2s));
    EXPECT_EQ(Sent(1812), (std::vector<Bytes>{{2}, {0}}));
    EXPECT_EQ(Sent(1132), (std::vector<Bytes>{{1}}));
    EXPECT_EQ(Sent(1163), (std::vector<Bytes>{{0}}));
    EXPECT_EQ(Sent(1111), (std::vector<Bytes>{{3}}));
    EXPECT_EQ(emulator.tool_name(), "gripper");
    const auto payload = emulator.payload_record();
    float weight, x, start;
    // The floats are copied out of the byte record at offsets 0, 4 and 20, which hold the weight,
    // the first centre of gravity value and -10000.
    std::memcpy(&weight, payload.data(), 4);
    std::memcpy(&x, payload.data() + 4, 4);
    std::memcpy(&start, payload.data() + 20, 4);
    EXPECT_EQ(weight, 2.5f);
    EXPECT_EQ(x, 0.1f);
    EXPECT_EQ(start, -10000.0f);
    EXPECT_EQ(emulator.safety_mode(), 1);
    EXPECT_EQ(emulator.safety_event(), 2);

    // Out of manual mode the tool is refused with the handler's words.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(_SetCurrentTool(h, "other"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "this command can only be manual mode. please change to manual mode as robot mode\n");

    // A stop while standing still goes out and returns once the controller reports.
    _set_robot_control(h, 3);
    ASSERT_TRUE(WaitUntil([&] { return _get_robot_state(h) == 1; }, 3s));
    EXPECT_TRUE(_stop(h, 1));
    EXPECT_EQ(Sent(1201), (std::vector<Bytes>{{1}}));
    emulator.set_robot_state(5);
    ASSERT_TRUE(WaitUntil([&] { return _get_robot_state(h) == 5; }));
    // In state 5 the stop answers false and sends nothing, so the count of 1201 stays at the one
    // from before.
    EXPECT_FALSE(_MoveStop(h, 2));
    EXPECT_EQ(emulator.count(1201), 1u);
    EXPECT_EQ(emulator.counters().malformed(), 0u);
}
