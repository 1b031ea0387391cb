// The command channel against the controller emulator: the handshake it validates, the
// version it answers, the records it pushes, and every command as it checks them.

#include "controller/ndk_handler.hpp"
#include "sentence_checks.hpp"
#include "wire.hpp"

#include <arvenn/emulator/controller.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include "loopback.hpp"

namespace {

using ArvennLink::CNDKHandler;
using arvenn::emulator::Controller;
using wire::Eventually;
using namespace std::chrono_literals;

// Pairs one emulator with one handler per test. Start brings both up as far as an authenticated
// connection with a version answer, while StartEmulator leaves the connecting to the test. Each
// test takes its own loopback(42, x) address, 1 to 8 so far.
class EmulatedController : public ::testing::Test {
protected:
    void Start(const std::string& address)
    {
        // The emulator has to be started first, because the connection below goes to the address
        // it reports. Authentication then comes before the version query.
        StartEmulator(address);
        handler = std::make_unique<CNDKHandler>();
        unsigned int port = 12345;
        ASSERT_TRUE(handler->OpenConnection(emulator->address(), port));
        ASSERT_TRUE(handler->SendAuthData());
        ASSERT_TRUE(handler->GetSystemVersion(&version));
    }
    void StartEmulator(const std::string& address)
    {
        emulator = std::make_unique<Controller>();
        emulator->start(address);
    }
    void TearDown() override
    {
        // The handler goes first, so its connection is ended from this side while the emulator
        // still runs. The emulator is null if a test never started it. The malformed count makes
        // every test of this fixture also a check on the packets that the handler sent.
        handler.reset();
        if (emulator) {
            EXPECT_EQ(emulator->counters().malformed(), 0u);
            emulator->stop();
        }
    }

    std::unique_ptr<Controller> emulator;
    std::unique_ptr<CNDKHandler> handler;
    ArvennLink::_SYSTEM_VERSION version{};
};

TEST_F(EmulatedController, HandshakeAndVersionQuery)
{
    Start(pelorn_test::loopback(42, 1));
    EXPECT_NE(handler->GetConnectionId(), 0);
    // 0xFF is what the handler reports once the connection is lost, as the last test shows, so
    // neither it nor 0 may appear after a handshake.
    EXPECT_NE(handler->GetConnectionId(), 0xFF);
    EXPECT_EQ(emulator->command_connections(), 1u);
    EXPECT_EQ(emulator->counters().bad_handshakes, 0u);
    EXPECT_STREQ(version.text[1], "DF20005");
    EXPECT_STREQ(version.text[8], "FB0201");
    EXPECT_EQ(handler->GetProtocolVersion(), 20301);
    // This one query was sent by Start. It carries no payload, only the connection id that the
    // handler was given.
    auto query = emulator->packets(1810);
    ASSERT_EQ(query.size(), 1u);
    EXPECT_TRUE(query[0].payload.empty());
    EXPECT_EQ(query[0].connection_id, handler->GetConnectionId());
}

TEST_F(EmulatedController, RecordsArriveAndAreReadThroughTheHandler)
{
    Start(pelorn_test::loopback(42, 2));
    emulator->set_position({10.0, -20.0, 30.0, 0.0, 45.0, 90.0});
    emulator->set_digital_input(4, true);
    emulator->set_analog_input(1, 2.5f);
    emulator->set_tool_digital_input(2, true);
    emulator->set_tool_analog_input(0, 1.25f);
    ASSERT_TRUE(emulator->add_modbus_register("pump", 321));

    const auto& mon = handler->GetMonitoringData();
    // The joints are four-byte floats from byte 2, so index 5 is at 2 + 4 * 5 = 22. Seeing its
    // 90.0 means that a record with the new position has arrived, and the other joints can then be
    // read without waiting.
    ASSERT_TRUE(Eventually([&] { return mon.ReadAt<float>(2 + 4 * 5) == 90.0f; }));
    float joints[6];
    mon.Read(2, joints, sizeof joints);
    EXPECT_FLOAT_EQ(joints[0], 10.0f);
    EXPECT_FLOAT_EQ(joints[1], -20.0f);
    EXPECT_FLOAT_EQ(joints[4], 45.0f);
    // Tool digital inputs take one byte each from 431, so input 2 is at 433.
    EXPECT_TRUE(Eventually([&] { return mon.ReadAt<std::uint8_t>(431 + 2) != 0; }));

    const auto& io = handler->GetMonitoringCtrlIO();
    // Digital inputs are single bytes from 0 and analog inputs floats from 16, which puts analog
    // input 1 at 16 + 4 = 20.
    EXPECT_TRUE(Eventually([&] { return io.ReadAt<std::uint8_t>(4) != 0 && io.ReadAt<float>(16 + 4) == 2.5f; }));
    const auto& ex = handler->GetMonitoringDataEx();
    EXPECT_TRUE(Eventually([&] { return ex.ReadAt<float>(1087) == 1.25f; }));

    const auto& modbus = handler->GetMonitoringModbus();
    // The record opens with a two-byte register count, then a 32-byte name at 2 and the value at 2
    // + 32 = 34. Reading before the count reaches 1 could find no entry.
    ASSERT_TRUE(Eventually([&] { return modbus.ReadAt<std::uint16_t>(0) >= 1; }));
    char name[32];
    modbus.Read(2, name, sizeof name);
    EXPECT_STREQ(name, "pump");
    EXPECT_EQ(modbus.ReadAt<std::uint16_t>(2 + 32), 321);
}

TEST_F(EmulatedController, SafeOffResetThenStopThenServoOff)
{
    Start(pelorn_test::loopback(42, 3));
    // The sequence depends on the state: the reset takes it from 3 to 1, the stop leaves it at 1,
    // and servo off returns it to 3, where a further stop is refused. The state is polled because
    // it changes through reports from the emulator, not through the command's return value.
    ASSERT_TRUE(Eventually([&] { return handler->GetRobotState() == 3; }));
    ASSERT_TRUE(handler->SendResetSafeOffCommand());
    auto reset = emulator->packets(1713);
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].payload.size(), 16u);
    EXPECT_TRUE(Eventually([&] { return handler->GetRobotState() == 1; }));

    ASSERT_TRUE(handler->SendMoveStopCommand(2));
    EXPECT_EQ(handler->GetRobotState(), 1);
    ASSERT_EQ(emulator->packets(1201).size(), 1u);
    EXPECT_EQ(emulator->packets(1201)[0].payload, std::vector<std::uint8_t>{2});

    ArvennLink::_SERVO_OFF off{0};
    ASSERT_TRUE(handler->SendServoOffCommand(&off));
    EXPECT_TRUE(Eventually([&] { return handler->GetRobotState() == 3; }));
    EXPECT_FALSE(handler->SendMoveStopCommand(1));  // refused in state 3
}

TEST_F(EmulatedController, SentencesOfEverySizeAreAccepted)
{
    Start(pelorn_test::loopback(42, 4));
    ASSERT_TRUE(handler->SendSafetyMode(1, 1));
    EXPECT_EQ(emulator->safety_mode(), 1);
    EXPECT_EQ(emulator->safety_event(), 1);
    ASSERT_EQ(emulator->packets(1714).size(), 1u);
    EXPECT_EQ(emulator->packets(1714)[0].payload.size(), 20u);

    // Mode 0 is manual, which the tool and payload commands below need.
    ASSERT_TRUE(handler->SetRobotMode(0));
    ArvennLink::_SYMBOL_PARAM tool{};
    std::memcpy(tool.name, "gripper", 7);
    ASSERT_TRUE(handler->SendToolSelectCommad(&tool));
    EXPECT_EQ(emulator->tool_name(), "gripper");
    ArvennLink::_CONFIG_PAYLOAD_EX payload{};
    payload.weight = 2.5f;
    payload.startTime = -10000.0f;
    payload.transitionTime = -10000.0f;
    ASSERT_TRUE(handler->SendConfigPayloadCommand(&payload));
    auto stored = emulator->payload_record();
    // The first 60 bytes must match exactly, so the weight and both -10000 times arrive
    // unconverted.
    EXPECT_EQ(std::memcmp(stored.data(), &payload, 60), 0);
    EXPECT_EQ(emulator->packets(1720)[0].payload.size(), 60u);
    EXPECT_EQ(emulator->packets(1740)[0].payload.size(), 96u);
    EXPECT_EQ(emulator->counters().bad_sentences, 0u);

    // In automatic mode the configuration commands are refused before anything is sent.
    ASSERT_TRUE(handler->SetRobotMode(1));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(handler->SendToolSelectCommad(&tool));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "this command can only be manual mode. please change to manual mode as robot mode\n");
    // Still the one packet from the select in manual mode: the refused call sent nothing.
    EXPECT_EQ(emulator->count(1720), 1u);
}

TEST_F(EmulatedController, SafetyStopDuringASentenceCommandGivesFalseAtOnce)
{
    Start(pelorn_test::loopback(42, 8));
    emulator->set_safety_stop_on_sentences(true);
    ASSERT_EQ(handler->GetSafetyMode(), 6);
    wire::ExpectSafetyStopEndsTheSentence(*handler);
    EXPECT_EQ(emulator->count(1714), 1u);

    // A safety report of code 303 with the stop values does the same.
    emulator->set_safety_stop_on_sentences(false);
    // With the switch off again the same kind of command succeeds, and the handler's mode moves
    // from the 6 seen at the start to 2.
    ASSERT_TRUE(handler->SendSafetyMode(2, 1));
    EXPECT_EQ(handler->GetSafetyMode(), 2);
    ASSERT_TRUE(emulator->inject(arvenn::emulator::Channel::Command, 303, {0, 1, 0x11, 0x04, 0, 0}));
    EXPECT_TRUE(Eventually([&] { return handler->GetSafetyStop(); }));
}

TEST_F(EmulatedController, ModbusWriteTrueAndFalse)
{
    Start(pelorn_test::loopback(42, 5));
    ASSERT_TRUE(emulator->add_modbus_register("valve", 0));
    ArvennLink::_MODBUS_REGISTER reg{};
    std::memcpy(reg.name, "valve", 5);
    reg.value = 77;
    EXPECT_TRUE(handler->SendModbusOutputCommad(&reg));
    EXPECT_EQ(emulator->modbus_value("valve"), 77);
    // The new name has the same length, so it replaces "valve" completely. The emulator has no
    // register called "other", so the command returns false and the result reads 0.
    std::memcpy(reg.name, "other", 5);
    EXPECT_FALSE(handler->SendModbusOutputCommad(&reg));
    EXPECT_EQ(handler->GetModbusResult(), 0);
}

TEST_F(EmulatedController, OutputsSystemAndControlAuthority)
{
    Start(pelorn_test::loopback(42, 6));
    ArvennLink::_GPIO_SETOUTPUT out{0, 1, 0, 15, 1.0f};
    ASSERT_TRUE(handler->SendGpioOutputCommand(&out));
    ArvennLink::_GPIO_SETANALOGTYPE type{1, 1, 0};
    ASSERT_TRUE(handler->SendGpioAnalogTypeCommand(&type));
    ASSERT_TRUE(handler->SendTransferControlCommand(2));
    ASSERT_TRUE(handler->SetRobotSystem(1));
    // A true return from these sends does not show that the emulator has acted yet, so its side is
    // polled. Waiting for the 1812 count also keeps the packets(1812)[0] below from indexing an
    // empty list.
    EXPECT_TRUE(emulator->wait_until([&] { return emulator->digital_output(15); }, 2000ms));
    EXPECT_TRUE(emulator->wait_until([&] { return emulator->analog_mode(1, 1) == 0; }, 2000ms));
    EXPECT_TRUE(Eventually([&] { return handler->GetRobotSystem() == 1; }));
    EXPECT_EQ(emulator->robot_system(), 1);
    EXPECT_TRUE(emulator->wait_for_count(1812, 1, 2000ms));
    EXPECT_EQ(emulator->packets(1812)[0].payload, std::vector<std::uint8_t>{2});
}

TEST_F(EmulatedController, RefusedHandshakeAndLostConnection)
{
    // Start cannot be used here, since it asserts that authentication succeeds.
    StartEmulator(pelorn_test::loopback(42, 7));
    emulator->set_refuse_handshake(true);
    handler = std::make_unique<CNDKHandler>();
    unsigned int port = 12345;
    // Opening succeeds even when the handshake will be refused. The refusal shows only in
    // SendAuthData, which returns false and leaves the handler disconnected.
    ASSERT_TRUE(handler->OpenConnection(emulator->address(), port));
    EXPECT_FALSE(handler->SendAuthData());
    EXPECT_FALSE(handler->IsConnected());

    emulator->set_refuse_handshake(false);
    // The same handler is opened again after the refusal, so a failed handshake must not leave it
    // unusable.
    ASSERT_TRUE(handler->OpenConnection(emulator->address(), port));
    ASSERT_TRUE(handler->SendAuthData());
    emulator->close_command_connections();
    ASSERT_TRUE(Eventually([&] { return !handler->IsConnected(); }, 4000ms));
    // Once the connection is lost the handler must not go on showing old values: the state reads
    // 15, the id 0xFF and the first joint 0.
    EXPECT_EQ(handler->GetRobotState(), 15);
    EXPECT_EQ(handler->GetConnectionId(), 0xFF);
    EXPECT_EQ(handler->GetMonitoringData().ReadAt<float>(2), 0.0f);
}

} // namespace
