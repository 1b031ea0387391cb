// Reopening the same real-time handle many times, with and without the controller's alarm 3014
// ending each session, must leave the process as it was: no thread, stack or address space left
// over per round. Figures come from /proc.

#include "controller/flat_realtime.hpp"
#include "controller/ndk_handler_udp.hpp"
#include "tests/realtime/raw_rt_peer.hpp"
#include "tests/realtime/wait_until.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include "loopback.hpp"
#include "proc_figures.hpp"

using namespace std::chrono_literals;
using rt_test::RawRtPeer;
using rt_test::WaitUntil;
using ArvennLink::CNDKHandlerUDP;

namespace {

constexpr int kRounds = 200;
constexpr int kWarmUp = 10;

struct Case {
    const char* name;
    bool alarm;  // each session ends by the controller's alarm 3014 before the driver disconnects
    int host;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class RtReopen : public testing::TestWithParam<Case> {};

void Round(CNDKHandlerUDP* h, RawRtPeer& peer, const std::string& address, bool alarm)
{
    ASSERT_TRUE(_connect_rt_control(h, address.c_str(), 12347));
    if (alarm) {
        peer.Send(rt_test::AlarmPacket(3014));
        ASSERT_TRUE(WaitUntil([&] { return !_is_rt_connected(h); }, 3s));
    }
    _disconnect_rt_control(h);
    ASSERT_FALSE(_is_rt_connected(h));
}

} // namespace

TEST_P(RtReopen, TheSameHandleLeavesNothingBehind)
{
    const std::string address = pelorn_test::loopback(150, GetParam().host);
    RawRtPeer peer(address);
    auto* h = _create_robot_control_udp();
    testing::internal::CaptureStdout();
    for (int i = 0; i < kWarmUp; ++i)
        Round(h, peer, address, GetParam().alarm);
    const proc::Figures before = proc::Read();
    for (int i = kWarmUp; i < kRounds && !HasFatalFailure(); ++i) {
        Round(h, peer, address, GetParam().alarm);
        peer.Clear();
    }
    // A thread that the last round ended may still be on its way out.
    proc::Figures after;
    WaitUntil([&] {
        after = proc::Read();
        return after.threads <= before.threads && after.stacks <= before.stacks &&
               after.fds <= before.fds;
    }, 3s);
    _destroy_robot_control_udp(h);
    testing::internal::GetCapturedStdout();
    std::cout << "after " << kWarmUp << " rounds: " << proc::Describe(before) << "\nafter " << kRounds
              << " rounds: " << proc::Describe(after) << std::endl;
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.stacks, before.stacks);
    EXPECT_LE(after.fds, before.fds);
    EXPECT_LE(after.vm_size_kb, before.vm_size_kb + 16 * 1024);
}

INSTANTIATE_TEST_SUITE_P(, RtReopen,
                         testing::Values(Case{"Disconnected", false, 1}, Case{"EndedByAlarm3014", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });
