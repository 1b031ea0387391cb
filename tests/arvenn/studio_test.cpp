#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "emulated_robot.hpp"
#include "loopback.hpp"
#include "proc_figures.hpp"
#include "studio_server.hpp"

namespace pelorn_test {
namespace {

// Addresses loopback(201, x) belong to this file.

std::size_t answers(StudioServer& server) {
    std::size_t n = 0;
    for (const auto& received : server.received()) {
        if (received.message.is_object() && received.message.value("action", std::string {}) == "set-joint-position") {
            ++n;
        }
    }
    return n;
}

bool wait_for_answers(StudioServer& server, std::size_t count, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (answers(server) < count) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(ArvennStudio, TheSyncThreadIsNamed) {
    EmulatedRobot emulated(pelorn_test::loopback(201, 3));
    StudioServer server(pelorn_test::loopback(201, 4), 8768);
    ScopedEnv url("OSTREL_STUDIO_URL", server.url().c_str());
    auto driver = std::make_shared<ArvennDriver>(emulated.planner, emulated.address, true, true);
    ASSERT_TRUE(driver->studio_sync_thread.joinable());
    EXPECT_TRUE(proc::ThreadsNamedCome("pelorn-studio", 1));
    driver.reset();
    // The joined thread may still be listed for a moment.
    EXPECT_TRUE(proc::ThreadsNamedCome("pelorn-studio", 0));
}

// A "get-joint-position" request that arrives while the driver is being destroyed must not reach
// the Arvenn driver: its members go before the base class's.
TEST(ArvennStudio, ARequestDuringDestructionDoesNotReachTheDriver) {
    EmulatedRobot emulated(pelorn_test::loopback(201, 1));
    StudioServer server(pelorn_test::loopback(201, 2), 8768);
    ScopedEnv url("OSTREL_STUDIO_URL", server.url().c_str());

    auto driver = std::make_shared<ArvennDriver>(emulated.planner, emulated.address, true, true);
    ASSERT_TRUE(server.wait_for_client(2s));
    // Never enabled: the sync thread has no desired position to send, so every answer is a reply.
    server.send(R"({"key": "get-joint-position"})");
    ASSERT_TRUE(wait_for_answers(server, 1, 3s));

    // The controller stops answering, so the destructor waits in its first command (the safety
    // mode) until the command channel gives up: a window that the request is sure to fall into.
    emulated.controller.clear();
    emulated.controller.set_silent(arvenn::emulator::Channel::Command, true);
    std::thread destroyer([&driver] { driver.reset(); });
    const bool destroying = emulated.controller.wait_for(1714, 5000ms).has_value();
    const std::size_t before = answers(server);
    server.send(R"({"key": "get-joint-position"})");
    destroyer.join();

    ASSERT_TRUE(destroying);
    EXPECT_EQ(answers(server), before);
}

}  // namespace
}  // namespace pelorn_test
