// The real-time connect against the controller emulator when exactly one of its datagrams is lost,
// or every connect is: the driver still connects and enables when one is lost, and the connect
// still ends, false, within its bound when all are.

#include "controller/flat_realtime.hpp"
#include "controller/ndk_handler_udp.hpp"

#include <arvenn/emulator/controller.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>
#include "emulated_robot.hpp"
#include "loopback.hpp"

using namespace std::chrono_literals;
using arvenn::emulator::Direction;
using ArvennLink::CNDKHandlerUDP;

namespace {

std::string Address(int host)
{
    return pelorn_test::loopback(100, host);
}

struct Lost {
    const char* name;
    Direction direction;
    std::uint16_t code;
    int host;
};

void PrintTo(const Lost& lost, std::ostream* out)
{
    *out << lost.name;
}

class RtConnectLost : public testing::TestWithParam<Lost> {};

} // namespace

// One connect, or its reply, lost: the driver is constructed, connected, and enables with the
// stream flowing under the id of the one session the controller keeps.
TEST_P(RtConnectLost, TheDriverConnectsAndEnables)
{
    const Lost& lost = GetParam();
    pelorn_test::EmulatedRobot emulated(Address(lost.host));
    pelorn_test::StdoutCapture quiet;
    emulated.controller.drop_next(lost.direction, lost.code);

    std::shared_ptr<pelorn_test::ArvennDriver> driver;
    ASSERT_NO_THROW(driver = emulated.make_driver());
    EXPECT_TRUE(driver->is_connected());
    EXPECT_TRUE(emulated.controller.realtime_connected());
    const auto counters = emulated.controller.counters();
    EXPECT_EQ(counters.dropped_incoming + counters.dropped_outgoing, 1u);
    // A repeated connect is sent as the first was, before any id was given.
    for (const auto& connect : emulated.controller.packets(6501))
        EXPECT_EQ(connect.connection_id, 0);

    ASSERT_EQ(driver->enable().code, pelorn_test::Result::Success.code);
    EXPECT_TRUE(emulated.controller.wait_until([&] { return emulated.controller.streaming(); }, 2000ms));
    emulated.controller.clear();
    EXPECT_TRUE(emulated.controller.wait_for_count(6703, 5, 2000ms)) << "no idle stream";
    EXPECT_EQ(emulated.controller.counters().wrong_connection_id, 0u);
    EXPECT_EQ(driver->disable().code, pelorn_test::Result::Success.code);
}

INSTANTIATE_TEST_SUITE_P(OneDatagram, RtConnectLost,
                         testing::Values(Lost{"TheConnect", Direction::ToController, 6501, 1},
                                         Lost{"ItsReply", Direction::FromController, 6001, 2}),
                         [](const testing::TestParamInfo<Lost>& info) { return std::string(info.param.name); });

// Every connect lost: the command sends it again within its wait, at the resend interval, and
// still answers false once the wait has passed, with no id taken.
TEST(RtConnect, EveryConnectLostEndsFalseWithinTheWait)
{
    const std::string address = Address(3);
    arvenn::emulator::Controller controller;
    controller.start(address);
    controller.drop_next(Direction::ToController, 6501, 100);

    CNDKHandlerUDP* h = _create_robot_control_udp();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(_connect_rt_control(h, address.c_str(), 12347));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(CNDKHandlerUDP::kConnectWaitMs));
    EXPECT_LT(took, std::chrono::milliseconds(CNDKHandlerUDP::kConnectWaitMs) + 2s);
    // Sent at 0, 200, ... 800 ms: at most one per interval that begins within the wait; the
    // controller drops each; the last left at least 200 ms before the wait ended.
    EXPECT_TRUE(controller.wait_until([&] { return controller.counters().dropped_incoming >= 2; }, 2000ms));
    const auto connects = controller.counters().dropped_incoming;
    EXPECT_GE(connects, 2u);
    EXPECT_LE(connects, static_cast<std::uint64_t>(CNDKHandlerUDP::kConnectWaitMs / CNDKHandlerUDP::kConnectResendMs));
    EXPECT_EQ(controller.count(6501), 0u);
    EXPECT_FALSE(controller.realtime_connected());

    _disconnect_rt_control(h);
    _destroy_robot_control_udp(h);
}
