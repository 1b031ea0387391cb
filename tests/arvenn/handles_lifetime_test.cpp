#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arvenn/link_probe.hpp"
#include "emulated_robot.hpp"
#include "gate.hpp"
#include "loopback.hpp"

namespace pelorn_test {
namespace {

// Addresses loopback(116, x) belong to this file.

// Holds the first reader on another thread than the test's right after it took the handles,
// until the test lets it go.
class HoldFirstReader : public ArvennLink::LinkProbe {
public:
    void Taken() override {
        if (std::this_thread::get_id() == test_thread || held.exchange(true)) {
            return;
        }
        holding.Open();
        release.WaitFor(10000ms);
    }

    const std::thread::id test_thread = std::this_thread::get_id();
    std::atomic<bool> held {false};
    Gate holding;
    Gate release;
};

struct Reader {
    const char* name;
    std::function<void(ArvennDriver&)> read;
};

// What other threads do with a driver while its owner may reconnect: the state and status
// reads, the I/O reads and writes, the payload, and the studio's joint-position request (which
// reads the joint position).
const Reader readers[] = {
    {"get_current_state", [](ArvennDriver& d) { d.get_current_state(); }},
    {"get_controller_status", [](ArvennDriver& d) { d.get_controller_status(); }},
    {"get_current_joint_position", [](ArvennDriver& d) { d.get_current_joint_position(); }},
    {"get_digital_input", [](ArvennDriver& d) { d.get_digital_input("CDI1"); }},
    {"set_digital_output", [](ArvennDriver& d) { d.set_digital_output("CDO1", 1); }},
    {"set_analog_mode", [](ArvennDriver& d) { d.set_analog_mode("CAI1", ArvennDriver::AnalogMode::Voltage); }},
    {"set_payload", [](ArvennDriver& d) { d.set_payload(1.5f, {0.0f, 0.0f, 0.1f}); }},
};

// A reader holds the handles while a reconnect replaces them: they stay until it lets go and
// are freed then; what it does with them meanwhile touches no freed memory (AddressSanitizer).
TEST(ArvennHandlesLifetime, AReaderKeepsTheHandlesItTookThroughAReconnect) {
    EmulatedRobot emulated(pelorn_test::loopback(116, 1));
    emulated.controller.set_position({10, 20, 30, 40, 50, 60});
    auto driver = emulated.make_driver();

    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        HoldFirstReader probe;
        ArvennLink::LinkProbeAccess::set(driver->handles, &probe);
        std::weak_ptr<ArvennLink::CRobotLinkEx> taken = driver->handles.take();

        std::thread thread([&] { reader.read(*driver); });
        const bool holding = probe.holding.WaitFor(5000ms);
        EXPECT_TRUE(holding);
        EXPECT_TRUE(holding && driver->reconnect());
        EXPECT_FALSE(taken.expired());
        EXPECT_NE(driver->handles.take(), taken.lock());
        probe.release.Open();
        thread.join();
        ArvennLink::LinkProbeAccess::set(driver->handles, nullptr);
        EXPECT_TRUE(taken.expired());
        if (!holding) {
            return;
        }

        // The new handles serve.
        EXPECT_NEAR(driver->get_current_state().position[5], radians(60), 1e-4);
    }
}

// Readers in a loop on another thread while the owner reconnects, enables and disconnects again
// and again: clean under AddressSanitizer and ThreadSanitizer.
TEST(ArvennHandlesLifetime, ReadersInALoopWhileTheOwnerReconnects) {
    EmulatedRobot emulated(pelorn_test::loopback(116, 2));
    auto driver = emulated.make_driver(false);

    std::atomic<bool> reading {true};
    std::atomic<long> rounds {0};
    std::thread thread([&] {
        int value = 0;
        while (reading.load()) {
            driver->get_current_state();
            driver->get_controller_status();
            driver->get_current_joint_position();
            driver->get_digital_input("CDI1");
            driver->get_analog_input("CAI1");
            driver->set_digital_output("CDO1", value ^= 1);
            driver->set_analog_output("CAO1", 0.5 * value);
            rounds.fetch_add(1);
        }
    });

    for (int round = 0; round < 5; ++round) {
        const long before = rounds.load();
        EXPECT_TRUE(driver->reconnect());
        EXPECT_EQ(driver->enable().code, Result::Success.code);
        EXPECT_TRUE(driver->disconnect());
        // The reader went on through all of it.
        EXPECT_TRUE(emulated.controller.wait_until([&] { return rounds.load() > before + 1; }, 5000ms));
    }
    reading.store(false);
    thread.join();
}

}  // namespace
}  // namespace pelorn_test
