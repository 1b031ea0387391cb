#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arvenn/stream_probe.hpp"
#include "controller/flat_interface.hpp"
#include "emulated_robot.hpp"
#include "gate.hpp"
#include "loopback.hpp"

namespace ostrel::drivers {

// The tests' way to the streaming thread's probe.
struct StreamProbeAccess {
    static void set(ArvennDriver& driver, StreamProbe* probe) { driver.stream_probe.store(probe); }
};

}  // namespace ostrel::drivers

namespace pelorn_test {
namespace {

using arvenn::emulator::Channel;
using arvenn::emulator::Direction;
using ostrel::drivers::ControllerStatus;
using ostrel::drivers::StreamProbe;
using ostrel::drivers::StreamProbeAccess;
using ostrel::drivers::StreamStep;
using Clock = std::chrono::steady_clock;

// Addresses loopback(110..112, x) belong to this file.

constexpr std::uint16_t start_code = 6601;
constexpr std::uint16_t acknowledgement_code = 201;
constexpr std::uint16_t servo_code = 6701;
constexpr std::uint16_t heartbeat_code = 6999;

std::vector<double> joints(double first) {
    std::vector<double> values(6, 0.0);
    values[0] = first;
    return values;
}

std::shared_future<Result> motion_to(ArvennDriver& driver, double first, double duration) {
    return driver.run_async(smooth_move(driver.get_current_joint_position(), joints(first), duration));
}

// The largest distance (radians) of a servo set-point from the arm's position (degrees).
double largest_distance(const std::vector<arvenn::emulator::Packet>& servos, const arvenn::emulator::Joints& arm) {
    double largest = 0.0;
    for (const auto& packet : servos) {
        const auto target = floats_at(packet.payload, 0, 6);
        for (std::size_t joint = 0; joint < 6; ++joint) {
            largest = std::max(largest, std::abs(radians(target[joint] - arm[joint])));
        }
    }
    return largest;
}

// --- A start or its acknowledgement lost on the way -------------------------------------------

struct StartLoss {
    const char* name;
    int host;
    Direction direction;
    std::uint16_t code;
    unsigned count;
    std::uint16_t acknowledged;
};

void PrintTo(const StartLoss& loss, std::ostream* out) { *out << loss.name; }

class ArvennStreamStartLoss : public testing::TestWithParam<StartLoss> {};

TEST_P(ArvennStreamStartLoss, TheStreamComesUpAndTheMotionPlays) {
    const StartLoss loss = GetParam();
    EmulatedRobot emulated(loopback(110, loss.host));
    auto driver = emulated.make_driver();
    emulated.controller.drop_next(loss.direction, loss.code, loss.count, loss.acknowledged);

    ASSERT_EQ(driver->enable().code, Result::Success.code);
    ASSERT_TRUE(emulated.controller.wait_until([&] { return emulated.controller.streaming(); }, 3000ms));
    const auto future = motion_to(*driver, 0.2, 0.5);
    ASSERT_TRUE(completes_within(future, 5500ms));
    EXPECT_EQ(future.get().code, Result::Success.code);

    const auto counters = emulated.controller.counters();
    EXPECT_EQ(loss.direction == Direction::ToController ? counters.dropped_incoming : counters.dropped_outgoing,
              loss.count);
    // Sent again only while unacknowledged: the start that arrived, and perhaps one that crossed
    // its acknowledgement.
    EXPECT_GE(emulated.controller.count(start_code), 1u);
    EXPECT_LE(emulated.controller.count(start_code), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, ArvennStreamStartLoss,
    testing::Values(StartLoss {"StartLostOnce", 1, Direction::ToController, start_code, 1, 0},
                    StartLoss {"StartLostFiveTimes", 2, Direction::ToController, start_code, 5, 0},
                    StartLoss {"AcknowledgementLost", 3, Direction::FromController, acknowledgement_code, 1,
                               start_code}),
    [](const testing::TestParamInfo<StartLoss>& info) { return std::string(info.param.name); });

// --- A stream that never comes up --------------------------------------------------------------

// Every command, pending or later, ends with the result of a lost real-time connection.
void expect_commands_end_on_the_lost_connection(EmulatedRobot& emulated, ArvennDriver& driver,
                                                const std::shared_future<Result>& pending) {
    // Two seconds for the stream to come up, and slack for a busy machine.
    ASSERT_TRUE(completes_within(pending, 6000ms));
    EXPECT_EQ(pending.get().code, Result::ErrorControllerConnection.code);
    const auto later = motion_to(driver, 0.1, 0.5);
    ASSERT_TRUE(completes_within(later, 3000ms));
    EXPECT_EQ(later.get().code, Result::ErrorControllerConnection.code);
    const auto stop = driver.stop_async(true);
    ASSERT_TRUE(completes_within(stop, 3000ms));
    EXPECT_EQ(stop.get().code, Result::ErrorControllerConnection.code);
    EXPECT_EQ(emulated.controller.count(servo_code), 0u);
}

TEST(ArvennStreamStart, SilentControllerEndsEveryCommandAndReconnectRecovers) {
    EmulatedRobot emulated(loopback(111, 1));
    auto driver = emulated.make_driver();
    // The starts arrive; no acknowledgement and no record comes back.
    emulated.controller.set_silent(Channel::Realtime, true);
    emulated.controller.clear();
    ASSERT_EQ(driver->enable().code, Result::Success.code);
    const auto pending = motion_to(*driver, 0.2, 0.5);
    expect_commands_end_on_the_lost_connection(emulated, *driver, pending);
    // Sent again every 100 ms until the stream is given up, then no more.
    const auto starts = emulated.controller.count(start_code);
    EXPECT_GE(starts, 3u);
    EXPECT_LE(starts, 25u);
    const auto later = motion_to(*driver, 0.1, 0.5);
    ASSERT_TRUE(completes_within(later, 3000ms));
    EXPECT_EQ(emulated.controller.count(start_code), starts);

    emulated.controller.set_silent(Channel::Realtime, false);
    ASSERT_TRUE(driver->reconnect());
    ASSERT_EQ(driver->enable().code, Result::Success.code);
    const auto recovered = motion_to(*driver, 0.2, 0.5);
    ASSERT_TRUE(completes_within(recovered, 5500ms));
    EXPECT_EQ(recovered.get().code, Result::Success.code);
}

TEST(ArvennStreamStart, StreamNotUpWithinItsBoundEndsCommandsWhileTheChannelStaysOpen) {
    EmulatedRobot emulated(loopback(111, 2));
    auto driver = emulated.make_driver();
    // No start ever arrives, but the controller keeps the channel alive: only the stream's own
    // bound can end the wait.
    emulated.controller.drop_next(Direction::ToController, start_code, 1000);
    std::atomic<bool> keep_alive {true};
    std::thread alive([&] {
        const std::vector<std::uint8_t> heartbeat_answer {heartbeat_code & 0xff, heartbeat_code >> 8};
        for (int beat = 0; beat < 150 && keep_alive.load(); ++beat) {
            emulated.controller.inject(Channel::Realtime, acknowledgement_code, heartbeat_answer);
            std::this_thread::sleep_for(50ms);
        }
    });
    emulated.controller.clear();
    ASSERT_EQ(driver->enable().code, Result::Success.code);
    const auto pending = motion_to(*driver, 0.2, 0.5);
    expect_commands_end_on_the_lost_connection(emulated, *driver, pending);
    EXPECT_TRUE(_is_rt_connected(driver->handles->rt));
    keep_alive.store(false);
    alive.join();
}

TEST(ArvennStreamStart, ServosThatNeverReportOnEndThePendingCommand) {
    EmulatedRobot emulated(loopback(111, 3));
    auto driver = emulated.enabled_driver();
    // The driver's view of the robot stays servo on, while the real-time records say the servos
    // are off: a new stream never leaves its servo-off phase.
    emulated.controller.set_monitoring_held(true);
    emulated.controller.set_robot_state(3);
    ASSERT_TRUE(emulated.controller.wait_until([&] { return emulated.controller.robot().control_mode == 0; }, 2000ms));
    ASSERT_EQ(driver->enable().code, Result::Success.code);
    const auto began = Clock::now();
    const auto pending = motion_to(*driver, 0.2, 0.5);
    ASSERT_TRUE(completes_within(pending, 10000ms));
    EXPECT_EQ(pending.get().code, Result::ErrorControllerEnableMotors.code);
    // Not given up while the servos may still come on.
    EXPECT_GT(Clock::now() - began, 3000ms);
    EXPECT_EQ(motion_to(*driver, 0.1, 0.5).get().code, Result::ErrorControllerEnableMotors.code);
    EXPECT_EQ(emulated.controller.count(servo_code), 0u);
}

// --- A dead link after a lost acknowledgement --------------------------------------------------

TEST(ArvennStreamStart, PartitionAfterALostAcknowledgementEndsTheMotionAndSendsNothingStale) {
    EmulatedRobot emulated(loopback(111, 4));
    auto driver = emulated.make_driver();
    emulated.controller.drop_next(Direction::FromController, acknowledgement_code, 1, start_code);
    ASSERT_EQ(driver->enable().code, Result::Success.code);
    ASSERT_TRUE(emulated.controller.wait_until([&] { return emulated.controller.streaming(); }, 3000ms));

    const double planned = 4.0;
    const auto began = Clock::now();
    const auto future = motion_to(*driver, 1.0, planned);
    ASSERT_TRUE(emulated.controller.wait_until([&] { return emulated.controller.robot().position[0] > 5.0; }, 4000ms));
    ASSERT_FALSE(completes_within(future, 0ms));
    EXPECT_EQ(emulated.controller.counters().dropped_outgoing, 1u);

    // Both ways, for 1.5 s.
    emulated.controller.set_silent(Channel::Realtime, true);
    emulated.controller.set_drop_fraction(0.0, 1.0);
    const auto partitioned = Clock::now();
    const bool ended_in_partition = completes_within(future, 1500ms);
    // The partition lasts its 1.5 s whenever the motion ended.
    std::this_thread::sleep_until(partitioned + 1500ms);
    const auto arm = emulated.controller.robot().position;
    emulated.controller.clear();
    emulated.controller.set_drop_fraction(0.0, 0.0);
    emulated.controller.set_silent(Channel::Realtime, false);

    EXPECT_TRUE(ended_in_partition);
    ASSERT_TRUE(completes_within(future, 3000ms));
    EXPECT_EQ(future.get().code, Result::ErrorControllerConnection.code);
    EXPECT_LT(Clock::now() - began, std::chrono::duration<double>(planned) + 5s);
    // Whatever still arrives after the link is back is near the arm.
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(largest_distance(emulated.controller.packets(servo_code), arm), 0.1);
}

// --- Failures outside a cycle's own handling ---------------------------------------------------

enum class Failure { Allocation, Lock };

// Throws at one step of the streaming thread: once, when the test has let it through the gate.
class ThrowingProbe : public StreamProbe {
public:
    ThrowingProbe(StreamStep step, Failure failure) : step(step), failure(failure) {}

    void at(StreamStep reached) override {
        if (reached != step || thrown.load()) {
            return;
        }
        arrived.Open();
        release.WaitFor(10000ms);
        thrown.store(true);
        if (failure == Failure::Allocation) {
            throw std::bad_alloc();
        }
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "lock");
    }

    const StreamStep step;
    const Failure failure;
    Gate arrived;
    Gate release;
    std::atomic<bool> thrown {false};
};

struct EdgeCase {
    const char* name;
    int host;
    StreamStep step;
    Failure failure;
};

void PrintTo(const EdgeCase& edge, std::ostream* out) { *out << edge.name; }

class ArvennStreamEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(ArvennStreamEdge, FailureEndsTheStreamWithAResultAndEnableRecovers) {
    const EdgeCase edge = GetParam();
    EmulatedRobot emulated(loopback(112, edge.host));
    ThrowingProbe probe(edge.step, edge.failure);
    std::shared_ptr<ArvennDriver> driver;
    std::shared_future<Result> pending;
    Result expected = Result::Error;
    switch (edge.step) {
        case StreamStep::StartUp:
        case StreamStep::ServosOff:
            // Held there until a command waits on the stream.
            driver = emulated.make_driver();
            StreamProbeAccess::set(*driver, &probe);
            ASSERT_EQ(driver->enable().code, Result::Success.code);
            ASSERT_TRUE(probe.arrived.WaitFor(5000ms));
            pending = motion_to(*driver, 0.2, 0.5);
            break;
        case StreamStep::TakeOver:
            driver = emulated.enabled_driver();
            StreamProbeAccess::set(*driver, &probe);
            pending = motion_to(*driver, 0.2, 0.5);
            break;
        case StreamStep::ShutDown:
            // The motion is aborted from outside, and the shut-down fails once.
            driver = emulated.enabled_driver();
            StreamProbeAccess::set(*driver, &probe);
            pending = motion_to(*driver, 1.0, 4.0);
            ASSERT_FALSE(completes_within(pending, 100ms));
            probe.release.Open();
            driver->disable();
            expected = Result::ErrorTrajectoryAborted;
            break;
    }
    probe.release.Open();

    ASSERT_TRUE(completes_within(pending, 5000ms));
    EXPECT_TRUE(probe.thrown.load());
    EXPECT_EQ(pending.get().code, expected.code);
    EXPECT_FALSE(driver->keep_streaming.load());
    EXPECT_EQ(motion_to(*driver, 0.1, 0.5).get().code, Result::ErrorControllerEnableMotors.code);

    StreamProbeAccess::set(*driver, nullptr);
    if (edge.step == StreamStep::ShutDown) {
        // Disabled: the servos go off in their own time.
        ASSERT_TRUE(emulated.controller.wait_until(
            [&] { return driver->get_controller_status().code == ControllerStatus::EnableRequired.code; }, 2000ms));
    }
    ASSERT_EQ(driver->enable().code, Result::Success.code);
    const auto recovered = motion_to(*driver, 0.2, 0.5);
    ASSERT_TRUE(completes_within(recovered, 5500ms));
    EXPECT_EQ(recovered.get().code, Result::Success.code);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ArvennStreamEdge,
    testing::Values(EdgeCase {"StartUpAllocation", 1, StreamStep::StartUp, Failure::Allocation},
                    EdgeCase {"ServosOffLock", 2, StreamStep::ServosOff, Failure::Lock},
                    EdgeCase {"TakeOverAllocation", 3, StreamStep::TakeOver, Failure::Allocation},
                    EdgeCase {"TakeOverLock", 4, StreamStep::TakeOver, Failure::Lock},
                    EdgeCase {"ShutDownLock", 5, StreamStep::ShutDown, Failure::Lock}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelorn_test
