/*
 * Checks how the driver scales playback speed and how pause, resume and speed changes act on a
 * running motion. The tests start a motion, step periods of 0.004 s by hand and compare speeds,
 * period counts and the answers of the futures with values worked out from linear ramps. A pause
 * is a ramp to zero that ends the motion, and its future answers true just when that ramp
 * completes; resume then plays the rest of the path. The last test repeats the cycle with blocking
 * calls, which need the streaming thread to advance the periods.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <ostrel/motion.hpp>

#include "test_driver.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::drivers;
using namespace std::chrono_literals;
using namespace pelorn_test;

template <class T>
bool is_ready(const std::shared_future<T>& future) {
    // A zero timeout asks for the state without waiting; waiting would hang, as the same thread
    // has to play the periods.
    return future.wait_for(0s) == std::future_status::ready;
}

// Steps the driver until the future is ready; returns the number of cycles it took.
template <class T>
std::size_t cycles_until(TestDriver& driver, const std::shared_future<T>& future, std::size_t limit = 5000) {
    std::size_t count = 0;
    // A future that stays open ends the loop at the limit, so callers check is_ready afterwards
    // rather than rely on the count.
    while (!is_ready(future) && count < limit) {
        driver.cycle();
        ++count;
    }
    return count;
}

// Whether a pause of the running motion ramps, rather than answering at once, and ends true.
bool pause_ramps_to_zero(TestDriver& driver) {
    auto pause = driver.pause_async();
    if (is_ready(pause)) {
        return false;
    }
    cycles_until(driver, pause);
    // Readiness is tested first, so a pause still open after the step limit gives false instead of
    // having its outcome read.
    return is_ready(pause) && outcome(pause);
}

class Speed : public ::testing::Test {
protected:
    TestDriver driver {six_axis_planner()};

    void SetUp() override { driver.place_robot(home); }

    std::shared_future<Result> start(double duration) {
        // The path starts at home, which matches where SetUp puts the robot; a test that has moved
        // the robot has to run its next path from there.
        auto future = driver.run_async(straight_line(home, away, duration));
        EXPECT_TRUE(driver.is_running());
        return future;
    }
};

// Nobody plays periods here, so the blocking pause can return only because an idle driver sets
// speed zero directly, without a ramp.
TEST_F(Speed, PauseWhileIdleHoldsAtOnce) {
    EXPECT_TRUE(driver.pause());
    EXPECT_TRUE(driver.is_paused());
    EXPECT_EQ(driver.get_speed(), 0.0);
    driver.reset_speed();
    EXPECT_EQ(driver.get_speed(), 1.0);
    EXPECT_FALSE(driver.is_paused());
}

// The ramp lasts 0.7 s, that is 175 periods. After 80 of them the speed is 1 - 0.32 / 0.7, about
// 0.543, with a tolerance of one period's step. The motion covers some 0.39 s of its 2 s by the
// end of the ramp, so it is the pause that ends it, with Success.
TEST_F(Speed, PauseRampsToZeroAndEndsTheMotion) {
    auto motion = start(2.0);
    driver.cycles(10);
    auto pause = driver.pause_async();
    EXPECT_FALSE(is_ready(pause));
    // A second pause while the first ramps answers false at once.
    auto second = driver.pause_async();
    ASSERT_TRUE(is_ready(second));
    EXPECT_FALSE(outcome(second));

    driver.cycles(80);
    EXPECT_NEAR(driver.get_speed(), 1.0 - 80 * 0.004 / 0.7, 0.004 / 0.7 + 1e-9);
    const auto taken = 80 + cycles_until(driver, pause);
    EXPECT_NEAR(static_cast<double>(taken), 0.7 / 0.004, 2.0);
    EXPECT_TRUE(outcome(pause));
    cycles_until(driver, motion, 5);
    ASSERT_TRUE(is_ready(motion));
    EXPECT_EQ(outcome(motion).code, Result::Success.code);
    EXPECT_FALSE(driver.is_running());
    // The end of the motion restores the speed last set.
    EXPECT_EQ(driver.get_speed(), 1.0);
}

// The pause begins at 0.2 s and its ramp, at half speed on average, adds about 0.35 s, so playback
// holds near 0.55 s, between the two bounds.
TEST_F(Speed, ResumeContinuesFromTheHeldPlace) {
    auto motion = start(1.0);
    driver.cycles(50);
    auto pause = driver.pause_async();
    cycles_until(driver, motion);
    ASSERT_TRUE(outcome(pause));
    // Position and time are read before resuming, which changes both.
    const auto held = driver.get_current_joint_position();
    const double held_time = driver.time_scaler.get_time();
    EXPECT_GT(held_time, 0.2);
    EXPECT_LT(held_time, 0.9);

    const auto before = driver.played().size();
    auto resumed = driver.resume_async();
    EXPECT_TRUE(driver.is_running());
    cycles_until(driver, resumed);
    ASSERT_EQ(outcome(resumed).code, Result::Success.code);
    const auto after = driver.played();
    ASSERT_GT(after.size(), before + 1);
    for (std::size_t j = 0; j < 6; ++j) {
        // `before` is the index of the first period played after resuming. It must lie close to
        // the held position, as a jump there would be a jump of the robot.
        EXPECT_NEAR(after[before].position[j], held[j], 1e-3);
        EXPECT_NEAR(driver.get_current_joint_position()[j], away[j], 1e-9);
    }
}

// A linear ramp of 0.7 s has covered the 0.2 s path after about 0.24 s, with the speed still near
// 0.65. The motion thus ends by itself, and the pause is answered false because speed zero was not
// reached.
TEST_F(Speed, APauseOutlastedByTheTrajectoryAnswersFalse) {
    auto motion = start(0.2);
    auto pause = driver.pause_async();
    cycles_until(driver, motion);
    EXPECT_EQ(outcome(motion).code, Result::Success.code);
    ASSERT_TRUE(is_ready(pause));
    EXPECT_FALSE(outcome(pause));
}

// Whoever waits for a pause must get an answer when something else takes over the speed. The 23
// periods after the request are far fewer than the 175 of the ramp, so a ready future comes from
// the interference.
TEST_F(Speed, EveryPauseCompletes) {
    struct Case {
        const char* name;
        std::function<void(TestDriver&)> interfere;
    };
    const std::vector<Case> cases {
        {"set_speed", [](TestDriver& d) { d.set_speed(1.0); }},
        {"reset_speed", [](TestDriver& d) { d.reset_speed(); }},
        {"ramp to the same speed", [](TestDriver& d) { d.set_speed(d.get_speed(), 0.5); }},
        {"fast stop", [](TestDriver& d) { d.stop_async(true); }},
    };
    for (const auto& c : cases) {
        // A fresh driver per case keeps the speed and stop state left by one from affecting the
        // next.
        TestDriver local {six_axis_planner()};
        local.place_robot(home);
        auto motion = local.run_async(straight_line(home, away, 2.0));
        local.cycles(5);
        auto pause = local.pause_async();
        local.cycles(20);
        c.interfere(local);
        local.cycles(3);
        ASSERT_TRUE(is_ready(pause)) << c.name;
        EXPECT_FALSE(outcome(pause)) << c.name;
    }
}

// Two requests that cannot ramp: a negative duration, and a speed too small to ramp although
// is_paused does not yet count it as zero. Both answer false at once and must leave `pausing`
// unset, or the next pause would be taken for a second one and refused.
TEST_F(Speed, APauseThatCannotRampAnswersFalse) {
    auto motion = start(2.0);
    driver.pausing_duration = -1.0;
    auto refused = driver.pause_async();
    ASSERT_TRUE(is_ready(refused));
    EXPECT_FALSE(outcome(refused));
    EXPECT_EQ(driver.get_speed(), 1.0);
    EXPECT_FALSE(driver.pausing);
    // No ramp started, so a later pause in the same motion ramps as usual.
    driver.pausing_duration = 0.2;
    driver.cycles(5);
    EXPECT_TRUE(pause_ramps_to_zero(driver));
    cycles_until(driver, motion);
    ASSERT_TRUE(is_ready(motion));
    // Resuming brings the robot to away, where the next path begins.
    auto resumed = driver.resume_async();
    cycles_until(driver, resumed);
    ASSERT_EQ(outcome(resumed).code, Result::Success.code);

    driver.pausing_duration = 0.7;
    motion = driver.run_async(straight_line(away, home, 2.0));
    driver.set_speed(1e-15);
    EXPECT_FALSE(driver.is_paused());
    auto nearly_zero = driver.pause_async();
    ASSERT_TRUE(is_ready(nearly_zero));
    EXPECT_FALSE(outcome(nearly_zero));
    EXPECT_FALSE(driver.pausing);
    driver.set_speed(1.0);
    driver.cycles(5);
    EXPECT_TRUE(pause_ramps_to_zero(driver));
}

// Replacing the ramp discards the pause's promise without a value, so its future becomes ready
// with std::future_error instead of false. Code that waits on a pause has to expect this exception
// when a timed speed change can come in between.
TEST_F(Speed, ANewRampBreaksTheWaitingPause) {
    auto motion = start(2.0);
    driver.cycles(5);
    auto pause = driver.pause_async();
    driver.cycles(20);
    driver.set_speed(0.5, 1.0);
    driver.cycles(1);
    ASSERT_TRUE(is_ready(pause));
    EXPECT_THROW(outcome(pause), std::future_error);
}

// With no motion playing, the duration is ignored and the speed steps. During a motion the change
// is spread over the periods, so right after the call the speed is still 1.0.
TEST_F(Speed, RampsWhileRunningAndStepsWhileIdle) {
    driver.set_speed(0.5, 2.0);
    EXPECT_EQ(driver.get_speed(), 0.5);
    driver.set_speed(1.0);

    auto motion = start(4.0);
    driver.set_speed(0.5, 2.0);
    EXPECT_EQ(driver.get_speed(), 1.0);
    for (int k = 1; k <= 300; ++k) {
        driver.cycle();
        if (k % 100 == 0) {
            // The first period plays the start of the ramp, hence k - 1: at k = 100 the speed is 1
            // - 0.5 * 99 * 0.004 / 2 = 0.901.
            EXPECT_NEAR(driver.get_speed(), 1.0 - 0.5 * (k - 1) * 0.004 / 2.0, 1e-9) << k;
        }
    }
    // The ramp needs 500 periods, so 600 in total pass its end. The 4 s path is still playing
    // then, and the speed settles at the target exactly.
    driver.cycles(300);
    EXPECT_DOUBLE_EQ(driver.get_speed(), 0.5);
    EXPECT_DOUBLE_EQ(driver.last_speed, 0.5);
}

// Unlike a pause, this sets zero as the speed itself, so the end of the motion leaves the driver
// at zero and paused instead of going back to 1.0.
TEST_F(Speed, ZeroSpeedHoldsAndEndsTheMotion) {
    auto motion = start(2.0);
    driver.cycles(20);
    driver.set_speed(0.0);
    cycles_until(driver, motion, 10);
    ASSERT_TRUE(is_ready(motion));
    EXPECT_EQ(outcome(motion).code, Result::Success.code);
    EXPECT_EQ(driver.get_speed(), 0.0);
    EXPECT_TRUE(driver.is_paused());
}

// last_speed keeps the number as given, while the speed in use is held between 0 and 1. NaN
// changes last_speed but leaves the speed in use at 0.25.
TEST_F(Speed, OutOfRangeAndNonFiniteSpeeds) {
    driver.set_speed(1.5);
    EXPECT_EQ(driver.last_speed, 1.5);
    EXPECT_EQ(driver.get_speed(), 1.0);
    driver.set_speed(0.25);
    driver.set_speed(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(std::isnan(driver.last_speed));
    EXPECT_EQ(driver.get_speed(), 0.25);
    driver.set_speed(-2.0);
    EXPECT_EQ(driver.get_speed(), 0.0);

    struct Case {
        double speed;
        bool paused;
    };
    // Paused means practically zero: the limit lies between 2.2e-16 and 2.3e-16, where the machine
    // epsilon of double is also found.
    for (const auto& c : {Case {2.3e-16, false}, Case {2.2e-16, true}, Case {0.0, true}, Case {0.1, false}}) {
        driver.set_speed(c.speed);
        EXPECT_EQ(driver.is_paused(), c.paused) << c.speed;
    }
}

// Half speed doubles the periods, 2.0 / 0.004 / 0.5 = 1000, but not the total, which sums
// trajectory time: 2.0 + 3.5 = 5.5.
TEST_F(Speed, TotalMotionTimeCountsTrajectorySeconds) {
    driver.set_speed(0.5);
    auto first = start(2.0);
    const auto first_cycles = cycles_until(driver, first);
    EXPECT_NEAR(static_cast<double>(first_cycles), 2.0 / 0.004 / 0.5, 5.0);
    driver.place_robot(away);
    auto second = driver.run_async(straight_line(away, home, 3.5));
    cycles_until(driver, second);
    EXPECT_EQ(outcome(second).code, Result::Success.code);
    EXPECT_NEAR(driver.get_total_motion_time(), 5.5, 1e-9);
}

// Setting a new limit replaces the former one, and std::nullopt removes it. The constraint refers
// to the driver's own robot.
TEST_F(Speed, TcpVelocityConstraint) {
    driver.set_tcp_velocity_constraint(0.25);
    ASSERT_TRUE(driver.time_scaler.get_tcp_velocity_constraint());
    EXPECT_EQ(driver.time_scaler.get_tcp_velocity_constraint()->max_tcp_velocity, 0.25);
    EXPECT_TRUE(driver.time_scaler.get_tcp_velocity_constraint()->is_first_approach);
    EXPECT_EQ(driver.time_scaler.get_tcp_velocity_constraint()->robot_arm, driver.robot);
    driver.set_tcp_velocity_constraint(0.5);
    EXPECT_EQ(driver.time_scaler.get_tcp_velocity_constraint()->max_tcp_velocity, 0.5);
    driver.set_tcp_velocity_constraint(std::nullopt);
    EXPECT_FALSE(driver.time_scaler.get_tcp_velocity_constraint());
}

TEST(SpeedStreaming, BlockingPauseAndRunOnAStreamingDriver) {
    TestDriver driver {six_axis_planner()};
    driver.place_robot(home);
    driver.start_streaming();
    auto motion = driver.run_async(straight_line(home, away, 3.0));
    std::this_thread::sleep_for(100ms);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(driver.pause());
    const auto took = std::chrono::steady_clock::now() - asked;
    // A return before 600 ms would mean that pause did not wait for its 0.7 s ramp; the upper
    // bound leaves room for a busy machine.
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(outcome(motion).code, Result::Success.code);
    EXPECT_EQ(driver.resume().code, Result::Success.code);
    const auto position = driver.get_current_joint_position();
    for (std::size_t j = 0; j < 6; ++j) {
        EXPECT_NEAR(position[j], away[j], 1e-9);
    }
    // The resumed motion counts its trajectory time from the start again.
    EXPECT_GT(driver.get_total_motion_time(), 3.0);
    EXPECT_LT(driver.get_total_motion_time(), 6.0);
    // The robot now stands at away, so a path that begins at home is refused with an error code.
    EXPECT_EQ(driver.run(straight_line(home, away, 0.1)).code, Result::ErrorTrajectoryDidNotUpdate.code);
}

}  // namespace
