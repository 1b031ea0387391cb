#include <cstdlib>
#include <string>

#include <pthread.h>

#include <gtest/gtest.h>
#include <ostrel/motion.hpp>

#include "driver/log.hpp"
#include "test_driver.hpp"
#include "loopback.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::drivers;
using namespace pelorn_test;
// Turns the outcome of a construction into text: the bare message of the refusal, or "constructed"
// when nothing was thrown. Other exception types pass through and fail the calling test.
std::string refusal(const std::function<void()>& construct) {
    try {
        construct();
    } catch (const OstrelError& error) {
        EXPECT_EQ(error.tag, "driver");
        return error.message;
    }
    return "constructed";
}

TEST(DriverConstruction, TakesTheOnlyRobotOfTheEnvironmentWithItsDefaults) {
    auto planner = six_axis_planner("arm");
    TestDriver driver {planner};
    EXPECT_EQ(driver.robot, planner->environment->get_robots().front());
    // Stays null because the caller named no robot, even though the driver found one by itself.
    EXPECT_EQ(driver.requested_robot, nullptr);
    EXPECT_EQ(driver.degrees_of_freedom, 6u);
    EXPECT_EQ(driver.offset, 0u);
    EXPECT_EQ(driver.host, pelorn_test::loopback(20, 1));
    EXPECT_EQ(driver.port, -1);
    EXPECT_DOUBLE_EQ(driver.delta_time, 0.004);
    EXPECT_DOUBLE_EQ(driver.connect_timeout, 2.0);
    EXPECT_DOUBLE_EQ(driver.pausing_duration, 0.7);
    EXPECT_EQ(driver.studio_sync_rate, 30u);
    EXPECT_TRUE(driver.monitor_path_deviation);
    EXPECT_DOUBLE_EQ(driver.path_deviation_error_threshold, 0.1);
    EXPECT_FALSE(driver.is_connected());
    EXPECT_FALSE(driver.is_running());
    EXPECT_DOUBLE_EQ(driver.get_speed(), 1.0);
    EXPECT_DOUBLE_EQ(driver.get_total_motion_time(), 0.0);
    EXPECT_EQ(driver.get_studio(), nullptr);
    EXPECT_FALSE(driver.studio_sync_thread.joinable());
}

// The checks run in a fixed order: planner and environment, then the number of robots, then the
// library version. Where two things are wrong, the earlier check decides the message.
TEST(DriverConstruction, RefusalsInTheirOrder) {
    auto two = six_axis_planner("left");
    two->environment->add_robot(RobotArm::generic_six_axis("right"));
    auto none = std::make_shared<Planner>(std::make_shared<Environment>(), 0.004);
    auto without_environment = six_axis_planner();
    without_environment->environment = nullptr;

    EXPECT_EQ(refusal([] { TestDriver {nullptr}; }),
              "A planner and environment are required to instantiate the driver.");
    EXPECT_EQ(refusal([&] { TestDriver {without_environment}; }),
              "A planner and environment are required to instantiate the driver.");
    EXPECT_EQ(refusal([&] { TestDriver {two}; }),
              "Please specify the exact robot to drive, as they are '2' in the environment.");
    EXPECT_EQ(refusal([&] { TestDriver {none}; }),
              "Please specify the exact robot to drive, as they are '0' in the environment.");
    // Naming the robot settles the choice, so having two in the environment is no longer a reason
    // to refuse.
    EXPECT_EQ(refusal([&] { TestDriver {two, two->environment->get_robots().back()}; }), "constructed");

    // The version is a global that later constructions check too, so it is saved here and restored
    // at the end.
    const auto saved = version_number;
    version_number = VersionNumber {1, 0, 9};
    // The robot count is checked before the version.
    EXPECT_EQ(refusal([&] { TestDriver {two}; }),
              "Please specify the exact robot to drive, as they are '2' in the environment.");
    EXPECT_EQ(refusal([] { TestDriver {six_axis_planner()}; }),
              "The driver requires a minimum version '1.1.0' of the motion library.");
    // The parts are compared from the major number down: 0.9.0 fails despite its higher minor
    // number, and 2.0.0 passes despite its lower one. 1.1.0 itself is enough.
    version_number = VersionNumber {0, 9, 0};
    EXPECT_EQ(refusal([] { TestDriver {six_axis_planner()}; }),
              "The driver requires a minimum version '1.1.0' of the motion library.");
    version_number = VersionNumber {1, 1, 0};
    EXPECT_EQ(refusal([] { TestDriver {six_axis_planner()}; }), "constructed");
    version_number = VersionNumber {2, 0, 0};
    EXPECT_EQ(refusal([] { TestDriver {six_axis_planner()}; }), "constructed");
    version_number = saved;
}

TEST(DriverConstruction, OffsetOfARobotWithinAnEnvironmentRobot) {
    auto arm = RobotArm::generic_six_axis("arm");
    auto axis = std::make_shared<LinearAxis>("axis", 2.0);
    // The order of the parts sets the offsets: the six joints of the arm come first, so the axis
    // starts at 6.
    auto cell = std::make_shared<CompositeRobot>("cell", std::vector<std::shared_ptr<Robot>> {arm, axis});
    auto environment = std::make_shared<Environment>();
    environment->add_robot(cell);
    auto planner = std::make_shared<Planner>(environment, 0.004);

    EXPECT_EQ(calculate_offset(planner, axis), 6u);
    EXPECT_EQ(calculate_offset(planner, arm), 0u);
    EXPECT_EQ(calculate_offset(planner, cell), 0u);
    // A robot that is not in the environment gets offset 0 instead of an error, and a driver for
    // it can still be constructed, as the end of this test shows.
    EXPECT_EQ(calculate_offset(planner, RobotArm::generic_six_axis("elsewhere")), 0u);

    TestDriver on_axis {planner, axis};
    EXPECT_EQ(on_axis.offset, 6u);
    EXPECT_EQ(on_axis.degrees_of_freedom, 1u);
    EXPECT_EQ(on_axis.requested_robot, axis);

    TestDriver outsider {planner, RobotArm::generic_six_axis("elsewhere")};
    EXPECT_EQ(outsider.offset, 0u);
}

TEST(DriverConstruction, MotionLogSwitch) {
    // The whole value has to match: "on " and "onn" count as off, and so do "1" and "yes".
    const std::vector<std::pair<const char*, bool>> cases {
        {"TRUE", true}, {"On", true}, {"true", true}, {"on", true},  {"1", false},
        {"yes", false}, {"on ", false}, {"", false}, {"onn", false},
    };
    auto planner = six_axis_planner();
    for (const auto& [value, expected] : cases) {
        setenv("OSTREL_LOG_MOTIONS", value, 1);
        // A new driver is built for each value because the switch is read during construction.
        EXPECT_EQ(TestDriver {planner}.log_motions, expected) << '"' << value << '"';
    }
    // With the variable absent, logging is off, just as for an empty value.
    unsetenv("OSTREL_LOG_MOTIONS");
    EXPECT_FALSE(TestDriver {planner}.log_motions);
}

// Each construction reads the variable again and sets the one global level, so the second driver
// changes it while the first is still alive.
TEST(DriverConstruction, ReadsTheLogLevelAgain) {
    setenv("OSTREL_LOG_LEVEL", "Debug", 1);
    TestDriver first {six_axis_planner()};
    EXPECT_EQ(log::level, log::Level::Debug);
    setenv("OSTREL_LOG_LEVEL", "error", 1);
    TestDriver second {six_axis_planner()};
    EXPECT_EQ(log::level, log::Level::Error);
    unsetenv("OSTREL_LOG_LEVEL");
}

TEST(DriverConstruction, DefaultOperationsOfTheBase) {
    TestDriver driver {six_axis_planner()};
    EXPECT_FALSE(driver.reconnect());
    EXPECT_FALSE(driver.disconnect());
    // The Driver:: prefix calls the base version directly, past any override in TestDriver.
    EXPECT_EQ(driver.Driver::enable().code, Result::Success.code);
    EXPECT_EQ(driver.disable().code, Result::Success.code);
    EXPECT_EQ(driver.get_digital_input("CDI1"), std::nullopt);
    EXPECT_FALSE(driver.set_digital_output("CDO1", 1));
    EXPECT_EQ(driver.get_analog_input("CAI1"), std::nullopt);
    EXPECT_FALSE(driver.set_analog_output("CAO1", 1.0));
    driver.current_state.position.clear();
    EXPECT_TRUE(driver.Driver::get_current_joint_position().empty());
}

TEST(DriverConstruction, FindDeltaTime) {
    auto planner = std::make_shared<Planner>(std::make_shared<Environment>(), 0.01);
    auto robot = RobotArm::generic_six_axis("arm");
    EXPECT_DOUBLE_EQ(find_delta_time(planner, robot), 0.01);
    EXPECT_DOUBLE_EQ(find_delta_time(planner, nullptr), 0.01);
    // A robot's own control rate takes precedence over the planner's step: 1 / 250 = 0.004 s
    // instead of 0.01 s. Without a rate, or without a robot, the planner's value is used.
    robot->control_rate = 250.0;
    EXPECT_DOUBLE_EQ(find_delta_time(planner, robot), 0.004);
}

std::string this_thread_name() {
    // Linux limits a thread name to 16 bytes with its terminator, so the names checked below fit
    // whole.
    char name[16] {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Tells on which thread disable ran.
struct DisableWatchingDriver : TestDriver {
    using TestDriver::TestDriver;
    // Runs on the worker thread; the test reads the recorded name only after get() has returned.
    Result disable() override {
        disabled_on = this_thread_name();
        return Result::Success;
    }
    std::string disabled_on;
};

TEST(DriverConstruction, AsyncEnableRunsOnAThreadOfItsOwn) {
    DisableWatchingDriver driver {six_axis_planner()};
    std::promise<void> release;
    // The enable operation waits on this future, which the test fulfils only after enable_async
    // has returned. Were the operation run on the calling thread, the test would hang here.
    auto released = release.get_future().share();
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    std::string worker_name;
    driver.on_enable = [&] {
        worker = std::this_thread::get_id();
        worker_name = this_thread_name();
        released.wait();
        return Result::ErrorControllerEnableMotors;
    };
    auto future = driver.enable_async();
    // The status must be timeout: a task put off until get() would report deferred instead.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds {50}), std::future_status::timeout);
    release.set_value();
    // get() waits for the worker to finish, so the thread id and name it wrote can be read
    // afterwards.
    EXPECT_EQ(future.get().code, Result::ErrorControllerEnableMotors.code);
    EXPECT_NE(worker, caller);
    EXPECT_EQ(worker_name, "pelorn-enable");

    // An exception thrown on the worker is kept in the future and thrown again by get(), so it
    // reaches the caller instead of ending the process.
    driver.on_enable = []() -> Result { throw std::runtime_error {"no servo"}; };
    auto failing = driver.enable_async();
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_EQ(driver.disable_async().get().code, Result::Success.code);
    EXPECT_EQ(driver.disabled_on, "pelorn-disable");
}

}  // namespace
