#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <ostrel/error.hpp>

#include "emulated_robot.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

// Addresses loopback(117, x) belong to this file.

// One real-time channel per process: a second driver cannot connect while the first is
// connected, to another controller as well, and leaves the first undisturbed; once the first has
// disconnected, it can.
TEST(ArvennOneChannel, ASecondDriverConnectsOnlyOnceTheFirstHasDisconnected) {
    EmulatedRobot first_arm(pelorn_test::loopback(117, 1));
    EmulatedRobot second_arm(pelorn_test::loopback(117, 2));
    auto first = first_arm.enabled_driver();

    {
        StdoutCapture capture;
        try {
            second_arm.make_driver();
            ADD_FAILURE() << "a second driver connected";
        } catch (const ostrel::OstrelError& error) {
            EXPECT_EQ(error.message, "Could not connect to the robot.");
        }
        EXPECT_NE(capture.text().find("Already connected\n"), std::string::npos) << capture.text();
    }
    EXPECT_FALSE(second_arm.controller.realtime_connected());
    auto later = second_arm.make_driver(false);
    EXPECT_FALSE(later->reconnect());

    // The first still streams and moves.
    first_arm.controller.clear();
    EXPECT_TRUE(first_arm.controller.wait_for_count(6703, 20, 2000ms));
    EXPECT_EQ(first->run(smooth_move(std::vector<double>(6, 0.0), std::vector<double>(6, 0.05), 0.2)).code,
              Result::Success.code);

    EXPECT_TRUE(first->disconnect());
    ASSERT_TRUE(later->reconnect());
    EXPECT_EQ(later->enable().code, Result::Success.code);
    EXPECT_TRUE(second_arm.controller.wait_for_count(6703, 20, 2000ms));
}

}  // namespace
}  // namespace pelorn_test
