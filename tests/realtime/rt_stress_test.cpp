// The real-time channel against a controller address that refuses every datagram, its handle
// opened and closed again and again while several threads send as the streaming thread does:
// every failure closes the channel on whichever thread finds it, and nothing may deadlock,
// whatever the interleaving the machine's load gives. A watchdog ends the process if a round
// stalls.

#include "controller/flat_realtime.hpp"
#include "controller/ndk_handler_udp.hpp"
#include "controller/process_state.hpp"
#include "tests/realtime/wait_until.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>
#include "loopback.hpp"
#include "watchdog.hpp"

using namespace std::chrono_literals;
using rt_test::WaitUntil;

TEST(RtStress, ARefusingAddressNeverStallsTheChannel)
{
    const std::string address = pelorn_test::loopback(153, 1);  // nothing listens there
    auto* h = _create_robot_control_udp();
    testing::internal::CaptureStdout();
    for (int round = 0; round < 25; ++round) {
        pelorn_test::Watchdog watchdog("round " + std::to_string(round), 30s);
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        for (int s = 0; s < 3; ++s)
            senders.emplace_back([&, s] {
                const float q[6] = {}, zero[6] = {};
                while (!stop) {
                    if (s == 0)
                        _servoj_rt(h, q, zero, zero, 0.06f);
                    else
                        _speedj_rt(h, zero, zero, 0.06f);
                }
            });
        _connect_rt_control(h, address.c_str(), 12347);
        if (round % 2 == 0)
            _start_rt_control(h);
        for (int i = 0; i < 50; ++i)
            _read_data_rt(h);
        EXPECT_TRUE(WaitUntil([&] { return !_is_rt_connected(h); }, 5s)) << round;
        _stop_rt_control(h);
        _disconnect_rt_control(h);
        stop = true;
        for (auto& t : senders)
            t.join();
        EXPECT_FALSE(_is_rt_connected(h));
        EXPECT_FALSE(OnRTConnection.load());
    }
    {
        pelorn_test::Watchdog watchdog("destruction", 30s);
        _destroy_robot_control_udp(h);
    }
    testing::internal::GetCapturedStdout();
}
