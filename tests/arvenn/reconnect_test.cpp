#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_robot.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

using arvenn::emulator::Channel;

// Addresses loopback(182, x) belong to this file.

TEST(ArvennReconnect, FailedRealtimeStepThenEnableThenReconnect) {
    EmulatedRobot emulated(pelorn_test::loopback(182, 1));
    auto driver = emulated.make_driver(false);

    // The real-time connect gets no answer: the command channel is up, the real-time one is not.
    emulated.controller.set_silent(Channel::Realtime, true);
    EXPECT_FALSE(driver->reconnect());
    EXPECT_FALSE(driver->is_connected());
    ASSERT_NE(driver->handles, nullptr);
    emulated.controller.set_silent(Channel::Realtime, false);
    emulated.controller.clear();

    // Servos on with no real-time channel to stream on would be a failure reported as success.
    EXPECT_EQ(driver->enable().code, Result::ErrorControllerConnection.code);
    EXPECT_FALSE(driver->keep_streaming.load());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(emulated.controller.count(1713), 0u);  // no servo-on request
    EXPECT_EQ(emulated.controller.count(6601), 0u);
    EXPECT_EQ(emulated.controller.robot().state, 3);

    ASSERT_TRUE(driver->reconnect());
    ASSERT_EQ(driver->enable().code, Result::Success.code);
    ASSERT_TRUE(emulated.controller.wait_for_count(6703, 20, 2000ms));
    ASSERT_TRUE(driver->reconnect());
    EXPECT_FALSE(driver->keep_streaming.load());
}

TEST(ArvennReconnect, StopsTheStreamingThreadWhateverTheConnectedFlagSays) {
    EmulatedRobot emulated(pelorn_test::loopback(182, 2));
    auto driver = emulated.enabled_driver();
    const auto motion =
        driver->run_async(smooth_move(std::vector<double>(6, 0.0), std::vector<double>(6, 0.4), 4.0));
    ASSERT_TRUE(emulated.controller.wait_for_count(6701, 20, 2000ms));

    // The flag alone says nothing of a thread that streams on the handles.
    driver->connected.store(false);
    emulated.controller.clear();
    ASSERT_TRUE(driver->reconnect());
    ASSERT_TRUE(completes_within(motion, 0ms));
    EXPECT_EQ(motion.get().code, Result::ErrorTrajectoryAborted.code);
    EXPECT_FALSE(driver->keep_streaming.load());

    // The old thread stopped real-time control and the servos went off before the new connection.
    const auto stop = emulated.controller.wait_for(6602, 2000ms);
    const auto servo_off = emulated.controller.wait_for(1163, 2000ms);
    const auto connect = emulated.controller.wait_for(6501, 2000ms);
    ASSERT_TRUE(stop && servo_off && connect);
    EXPECT_LT(stop->sequence, connect->sequence);
    EXPECT_LT(servo_off->sequence, connect->sequence);
    const std::size_t streamed = emulated.controller.count(6701) + emulated.controller.count(6703);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(emulated.controller.count(6701) + emulated.controller.count(6703), streamed);

    ASSERT_EQ(driver->enable().code, Result::Success.code);
    EXPECT_TRUE(emulated.controller.wait_for_count(6703, 20, 2000ms));
}

}  // namespace
}  // namespace pelorn_test
