// Answers of the flat functions that must not say success where nothing happened: an open
// whose connection is gone, a failed open, setters without a connection, and an index that
// does not fit the record.

#include "controller/flat_connection.hpp"
#include "controller/flat_control.hpp"
#include "controller/flat_io.hpp"
#include "controller/ndk_handler.hpp"
#include "controller/process_state.hpp"
#include "loopback.hpp"
#include "proc_figures.hpp"
#include "raw_controller.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

namespace {

using ArvennLink::CNDKHandler;
using wire::Bytes;
using wire::Eventually;
using wire::Packet;
using wire::RawController;
using wire::Received;
using namespace std::chrono_literals;

// Threads are counted by this name, so it is taken from the handler rather than spelled out again.
const std::string kDispatchName = CNDKHandler::kDispatchThreadName;

// Owns one handler made through the flat functions. Tests with a RawController declare it before
// the Handle, so the handler is destroyed first, while the controller end still exists.
struct Handle {
    CNDKHandler* h = _CreateRobotControl();
    ~Handle() { _DestroyRobotControl(h); }
};

TEST(FlatOpen, AnOpenWhoseConnectionIsGoneByItsEndAnswersFalse)
{
    RawController controller(pelorn_test::loopback(162, 1));
    // The handshake is answered with id 3, so the open gets past its first step and loses the
    // connection only at the version query.
    controller.OnPacket([](const Received& r, RawController& c) {
        if (r.code == 1001)
            c.Send(Packet(1, {3}));
        else if (r.code == 1810)
            c.Close();  // gone instead of answering the version query
    });
    Handle handle;
    EXPECT_FALSE(_open_connection(handle.h, controller.Address().c_str(), 12345));
    EXPECT_FALSE(handle.h->IsConnected());
    EXPECT_EQ(_get_robot_state(handle.h), 15);
    // No version reply came, so the global text must be empty.
    EXPECT_EQ(FLANGEBOARD_VERSION[0], 0);
}

TEST(FlatOpen, AFailedOpenClosesWhatItOpened)
{
    RawController controller(pelorn_test::loopback(162, 2));
    // Talks, so that the transport keeps the connection, but answers nothing at first.
    controller.Chatter(Packet(102, {3}), 100ms);
    Handle handle;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(_open_connection(handle.h, controller.Address().c_str(), 12345));
    // The open must have waited out the handshake's own bound; the 100 ms are slack for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(CNDKHandler::kHandshakeTimeoutMs - 100));
    EXPECT_FALSE(handle.h->IsConnected());
    // The dispatch thread must end with the failed open, although the handle itself lives on.
    EXPECT_TRUE(proc::ThreadsNamedCome(kDispatchName, 0));

    // The next open finds nothing left over to replace.
    wire::AnswerOpening(controller, 3);
    // An open that still found the earlier connection would say so on standard output, so the text
    // is captured and searched.
    testing::internal::CaptureStdout();
    const bool opened = _open_connection(handle.h, controller.Address().c_str(), 12345);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(opened);
    EXPECT_EQ(printed.find("Already connected"), std::string::npos) << printed;
    // Exactly one dispatch thread: a leftover from the failed open would make it two.
    EXPECT_TRUE(proc::ThreadsNamedCome(kDispatchName, 1));
    // One handshake from the failed open and one from the successful one.
    EXPECT_EQ(controller.PacketsOf(1001).size(), 2u);
}

// Every plain setter with its code on the wire.
const struct Setter {
    const char* name;
    std::uint16_t code;
    std::function<bool(CNDKHandler*)> call;
} kSetters[] = {
    {"_set_digital_output", 1603, [](CNDKHandler* h) { return _set_digital_output(h, 1, true); }},
    {"_SetCtrlBoxDigitalOutput", 1603, [](CNDKHandler* h) { return _SetCtrlBoxDigitalOutput(h, 1, true); }},
    {"_set_tool_digital_output", 1603, [](CNDKHandler* h) { return _set_tool_digital_output(h, 1, true); }},
    {"_SetToolDigitalOutput", 1603, [](CNDKHandler* h) { return _SetToolDigitalOutput(h, 1, true); }},
    {"_set_analog_output", 1603, [](CNDKHandler* h) { return _set_analog_output(h, 0, 2.5f); }},
    {"_SetCtrlBoxAnalogOutput", 1603, [](CNDKHandler* h) { return _SetCtrlBoxAnalogOutput(h, 0, 2.5f); }},
    {"_set_mode_analog_input", 1604, [](CNDKHandler* h) { return _set_mode_analog_input(h, 0, 1); }},
    {"_SetCtrlBoxAnalogInputType", 1604, [](CNDKHandler* h) { return _SetCtrlBoxAnalogInputType(h, 0, 1); }},
    {"_set_mode_analog_output", 1604, [](CNDKHandler* h) { return _set_mode_analog_output(h, 0, 1); }},
    {"_SetCtrlBoxAnalogOutputType", 1604, [](CNDKHandler* h) { return _SetCtrlBoxAnalogOutputType(h, 0, 1); }},
    {"_set_mode_tool_analog_input", 1604, [](CNDKHandler* h) { return _set_mode_tool_analog_input(h, 0, 1); }},
    {"_set_modbus_output", 1608, [](CNDKHandler* h) { return _set_modbus_output(h, "r1", 7); }},
    {"_SetModbusValue", 1608, [](CNDKHandler* h) { return _SetModbusValue(h, "r1", 7); }},
};

TEST(FlatOpen, PlainSettersAnswerFalseWithoutAConnection)
{
    {
        SCOPED_TRACE("never connected");
        Handle handle;
        for (const auto& s : kSetters)
            EXPECT_FALSE(s.call(handle.h)) << s.name;
    }
    {
        SCOPED_TRACE("connection dropped");
        RawController controller(pelorn_test::loopback(162, 3));
        wire::AnswerOpening(controller, 3, [](const Received& r, RawController& c) {
            if (r.code == 1608)
                c.Send(Packet(244, {1}));
        });
        Handle handle;
        ASSERT_TRUE(_open_connection(handle.h, controller.Address().c_str(), 12345));
        // Connected, each goes out as one packet of its code and answers true.
        const std::size_t before = controller.Packets().size();
        std::vector<std::uint16_t> expected;
        for (const auto& s : kSetters) {
            EXPECT_TRUE(s.call(handle.h)) << s.name;
            expected.push_back(s.code);
        }
        ASSERT_TRUE(Eventually([&] { return controller.Packets().size() >= before + expected.size(); }));
        const auto packets = controller.Packets();
        std::vector<std::uint16_t> codes;
        for (std::size_t i = before; i < packets.size(); ++i)
            codes.push_back(packets[i].code);
        EXPECT_EQ(codes, expected);
        const std::size_t sent = controller.Packets().size();
        controller.Close();
        ASSERT_TRUE(Eventually([&] { return !handle.h->IsConnected(); }));
        for (const auto& s : kSetters)
            EXPECT_FALSE(s.call(handle.h)) << s.name;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(controller.Packets().size(), sent);
    }
}

TEST(FlatOpen, AToolAnalogIndexWithoutAChannelNumberIsRefused)
{
    RawController controller(pelorn_test::loopback(162, 4));
    wire::AnswerOpening(controller, 3);
    Handle handle;
    ASSERT_TRUE(_open_connection(handle.h, controller.Address().c_str(), 12345));
    // The channel on the wire is the index plus one: 0 goes out as 1 and 254 as 255, the largest
    // value a byte holds. Index 255 would need 256, so it must be refused.
    const struct {
        std::uint8_t index;
        bool result;
        Bytes sent;  // the _GPIO_SETANALOGTYPE, empty when nothing goes out
    } cases[] = {
        {0, true, {0, 1, 1}},
        {254, true, {0, 255, 1}},
        {255, false, {}},  // would wrap to control-box input 0
    };
    std::vector<Bytes> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(_set_mode_tool_analog_input(handle.h, c.index, 1), c.result) << int{c.index};
        if (!c.sent.empty())
            expected.push_back(c.sent);
    }
    ASSERT_TRUE(controller.WaitForPackets(1604, expected.size()));
    // The expected packets are in by now; the pause lets an unexpected extra one show up.
    std::this_thread::sleep_for(50ms);
    std::vector<Bytes> sent;
    for (const auto& r : controller.PacketsOf(1604))
        sent.push_back(r.payload);
    // Comparing whole lists checks the order and the absence of a packet for index 255 as well as
    // the bytes.
    EXPECT_EQ(sent, expected);
}

} // namespace
