/*
 * Drives a TimeScaler one period per `next` call through made-up trajectories and checks the
 * returned code, the state it fills in and the values its getters report. A typical test loads a
 * trajectory, sets a user scale, a ramp of that scale or a TCP limit, and then calls `next` in a
 * loop. Two clocks matter: the playback time advances by the scaled period, while the unscaled
 * time advances by a full period per call, drives the ramps, stamps the output state and restarts
 * at zero with a new trajectory. Trajectories are passed by address, so the tests keep them alive
 * while they play. The last group adds a one-joint arm of known TCP speed to check the separate
 * TCP factor.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <ostrel/frame.hpp>
#include <ostrel/robot.hpp>
#include <ostrel/state.hpp>
#include <ostrel/trajectory.hpp>

#include "driver/time_scaler.hpp"

namespace ostrel::drivers {
namespace {

// Serves both as the scaler's period and as the default sample spacing, so at full speed one call
// of `next` moves on by exactly one sample.
constexpr double dt = 0.004;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Samples every `spacing` seconds; joint j moves as j + rate * t with velocity rate and acceleration
// 0.5 + j, so interpolated and scaled values are easy to predict.
Trajectory line(std::size_t samples, std::size_t dof = 3, double spacing = dt, double rate = 1.0) {
    Trajectory trajectory {dof};
    for (std::size_t k = 0; k < samples; ++k) {
        // Multiplied rather than summed up, so rounding errors do not build up over long
        // trajectories.
        const double t = static_cast<double>(k) * spacing;
        trajectory.times.push_back(t);
        std::vector<double> position, velocity, acceleration;
        for (std::size_t j = 0; j < dof; ++j) {
            position.push_back(static_cast<double>(j) + rate * t);
            velocity.push_back(rate);
            // Deliberately not the derivative of the constant velocity: a zero here would hide
            // whether the acceleration gets scaled. At scale 0.5, joint 1's 1.5 has to come out as
            // 0.375.
            acceleration.push_back(0.5 + static_cast<double>(j));
        }
        trajectory.positions.push_back(position);
        trajectory.velocities.push_back(velocity);
        trajectory.accelerations.push_back(acceleration);
    }
    // `back()` on an empty vector is undefined, hence the separate case for zero samples. For 20
    // samples the duration is 19 * 0.004 = 0.076 s, not 0.080 s.
    trajectory.duration = trajectory.times.empty() ? 0.0 : trajectory.times.back();
    return trajectory;
}

// `k` must be a valid sample index; the vectors are read without a range check.
State sample(const Trajectory& trajectory, std::size_t k) {
    return State {trajectory.times[k], trajectory.positions[k], trajectory.velocities[k], trajectory.accelerations[k]};
}

void expect_values_near(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance,
                        const std::string& what) {
    // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test
    // carries on.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t j = 0; j < actual.size(); ++j) {
        EXPECT_NEAR(actual[j], expected[j], tolerance) << what << " joint " << j;
    }
}

// A state that `next` must not touch.
State marked_state() { return State {-7.0, {42.0}, {43.0}, {44.0}}; }

// Exact comparison is right here because the values are meant to be untouched, not recomputed. The
// one-element vectors also reveal a resize to the trajectory's joint count.
void expect_marked(const State& state) {
    EXPECT_EQ(state.time, -7.0);
    EXPECT_EQ(state.position, std::vector<double> {42.0});
    EXPECT_EQ(state.velocity, std::vector<double> {43.0});
    EXPECT_EQ(state.acceleration, std::vector<double> {44.0});
}

// With nothing loaded, `next` has to report that by its code alone and leave the caller's state as
// it was.
TEST(TimeScaler, NewScalerHasFullSpeedAndNothingToPlay) {
    TimeScaler scaler {dt};
    EXPECT_EQ(scaler.get_scale_user(), 1.0);
    EXPECT_EQ(scaler.get_scale_tcp(), 1.0);
    EXPECT_FALSE(scaler.scale_user_moving());
    EXPECT_FALSE(scaler.get_tcp_velocity_constraint().has_value());
    State state = marked_state();
    EXPECT_EQ(scaler.next(state), TimeScaler::NoTrajectory);
    expect_marked(state);
}

TEST(TimeScaler, UserScaleIsClampedAndIgnoresNonFiniteValues) {
    struct Case {
        double set;
        double expected;
    };
    // The order matters, as one scaler runs through the whole list: the 0.3 expected after NaN and
    // the infinities is what the third entry left behind. Infinity is ignored, not clamped to 1.0
    // as 2.0 is.
    const std::vector<Case> cases {{2.0, 1.0}, {-0.5, 0.0}, {0.3, 0.3}, {nan, 0.3}, {inf, 0.3}, {-inf, 0.3}, {0.0, 0.0}, {1.0, 1.0}};
    TimeScaler scaler {dt};
    for (const auto& c : cases) {
        scaler.set_scale_user(c.set);
        EXPECT_EQ(scaler.get_scale_user(), c.expected) << "after setting " << c.set;
    }
}

// A case spoils one property of an otherwise playable trajectory, so a failure points to the check
// concerned. Refusal is tested twice: on an empty scaler, and on one that is already playing.
TEST(TimeScaler, UnplayableTrajectoriesAreNotLoaded) {
    std::vector<std::pair<std::string, Trajectory>> cases;
    cases.emplace_back("no samples", Trajectory {3});
    {
        auto t = line(4);
        t.velocities.pop_back();
        cases.emplace_back("a velocity missing", t);
    }
    {
        auto t = line(4);
        // The outer vectors still have equal lengths; only one inner vector is short, so comparing
        // sample counts is not enough to notice it.
        t.positions[2].pop_back();
        cases.emplace_back("a short position", t);
    }
    {
        auto t = line(4);
        t.accelerations[3].push_back(1.0);
        cases.emplace_back("a long acceleration", t);
    }
    {
        auto t = line(4);
        // The samples agree with one another at three joints and contradict only the declared
        // count.
        t.degrees_of_freedom = 5;
        cases.emplace_back("more joints declared than sampled", t);
    }
    {
        auto t = line(4);
        // Times must strictly increase: two equal times would make a segment of zero length, and
        // interpolating in it would divide by zero.
        t.times[2] = t.times[1];
        cases.emplace_back("repeated time", t);
    }
    {
        auto t = line(4);
        std::swap(t.times[1], t.times[2]);
        cases.emplace_back("decreasing time", t);
    }
    {
        auto t = line(4);
        // Comparisons with NaN are false, so a test of the form `time <= previous` would let this
        // one through.
        t.times[3] = nan;
        cases.emplace_back("NaN time", t);
    }

    const auto good = line(10);
    for (const auto& [name, trajectory] : cases) {
        SCOPED_TRACE(name);
        TimeScaler scaler {dt};
        EXPECT_FALSE(scaler.set_trajectory(&trajectory));
        State state = marked_state();
        EXPECT_EQ(scaler.next(state), TimeScaler::NoTrajectory);
        expect_marked(state);

        // Refused while another plays, mid-ramp: the one loaded plays on from where it was.
        ASSERT_TRUE(scaler.set_trajectory(&good));
        // One second is 250 periods, so the ramp is still on after the three calls below and the
        // refusal hits a scaler in the middle of it.
        scaler.move_scale_user_linearly_to(0.5, 1.0);
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(scaler.next(state), TimeScaler::Moving);
        }
        const double time = scaler.get_time();
        const double unscaled = scaler.get_unscaled_time();
        const std::size_t index = scaler.get_index();
        EXPECT_FALSE(scaler.set_trajectory(&trajectory));
        EXPECT_EQ(scaler.get_time(), time);
        EXPECT_EQ(scaler.get_unscaled_time(), unscaled);
        EXPECT_EQ(scaler.get_index(), index);
        EXPECT_TRUE(scaler.scale_user_moving());
        ASSERT_EQ(scaler.next(state), TimeScaler::Moving);
        // The two clocks have parted by now, since the ramp has slowed playback. The output
        // carries the unscaled time, while joint 0, whose position equals the trajectory time,
        // shows the playback time.
        EXPECT_EQ(state.time, unscaled);
        EXPECT_NEAR(state.position[0], time, 1e-12);
        EXPECT_GT(scaler.get_time(), time);
    }
    TimeScaler scaler {dt};
    EXPECT_FALSE(scaler.set_trajectory(nullptr));
    State state = marked_state();
    EXPECT_EQ(scaler.next(state), TimeScaler::NoTrajectory);
}

TEST(TimeScaler, FullSpeedFollowsTheSamplesThenReportsPlayedOut) {
    const auto trajectory = line(20);
    TimeScaler scaler {dt};
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));

    State state;
    ASSERT_EQ(scaler.next(state), TimeScaler::Moving);
    // The first sample is handed out exactly.
    EXPECT_EQ(state.time, 0.0);
    EXPECT_EQ(state.position, trajectory.positions[0]);
    EXPECT_EQ(state.velocity, trajectory.velocities[0]);
    EXPECT_EQ(state.acceleration, trajectory.accelerations[0]);

    std::size_t calls = 1;
    int code = TimeScaler::Moving;
    // The bound of 100 turns playback that never ends into a failed count instead of a hanging
    // test.
    while (code == TimeScaler::Moving && calls < 100) {
        // Read before the call, because `next` stamps the state with the clock as it was on entry
        // and then advances it.
        const double clock = scaler.get_unscaled_time();
        State out;
        code = scaler.next(out);
        ++calls;
        if (code != TimeScaler::Moving) {
            break;
        }
        EXPECT_EQ(out.time, clock);
        // Call n plays sample n - 1. With 20 samples, call 20 plays index 19, call 21 would ask
        // for index 20 and is held at 19, and call 22 reports PlayedOut, which gives the 20 + 2
        // calls checked below.
        const auto k = std::min(calls - 1, trajectory.times.size() - 1);
        const auto expected = sample(trajectory, k);
        expect_values_near(out.position, expected.position, 1e-9, "position of call " + std::to_string(calls));
        expect_values_near(out.velocity, expected.velocity, 1e-9, "velocity of call " + std::to_string(calls));
        expect_values_near(out.acceleration, expected.acceleration, 1e-9, "acceleration of call " + std::to_string(calls));
        // Keeps the last state handed out with Moving, so the exact comparison after the loop is
        // about the final played sample and not about the PlayedOut output.
        state = out;
    }
    // One call per sample, the last sample once more exactly, then played out.
    EXPECT_EQ(calls, trajectory.times.size() + 2);
    EXPECT_EQ(code, TimeScaler::PlayedOut);
    EXPECT_EQ(state.position, trajectory.positions.back());
    EXPECT_DOUBLE_EQ(scaler.get_time(), trajectory.duration);

    for (int again = 0; again < 3; ++again) {
        // The one-joint marker shows that position, velocity and acceleration are rewritten at
        // three joints on these calls, while the time stays.
        State out = marked_state();
        ASSERT_EQ(scaler.next(out), TimeScaler::PlayedOut);
        EXPECT_EQ(out.time, -7.0);  // the time is not written once played out
        EXPECT_EQ(out.position, trajectory.positions.back());
        EXPECT_EQ(out.velocity, trajectory.velocities.back());
        EXPECT_EQ(out.acceleration, trajectory.accelerations.back());
    }
}

// A trajectory loaded to take over where playback went past the switch starts that far in; a start
// time that is negative or not a number is its beginning, one beyond its end its last sample.
TEST(TimeScaler, PlaybackStartsAtTheGivenTime) {
    const auto trajectory = line(20);
    struct Case {
        double start;
        double first;        // playback time of the first output
        std::size_t index;   // sample at or before it
        int code_after;      // the second call's code
    };
    const double end = trajectory.duration;
    // 0.006 s lies between sample 1 at 0.004 s and sample 2 at 0.008 s, hence index 1. A start
    // past the end is held at 0.076 s, index 19, where one call still plays the last sample before
    // PlayedOut.
    for (const Case& c : {Case {0.006, 0.006, 1, TimeScaler::Moving}, Case {0.0, 0.0, 0, TimeScaler::Moving},
                          Case {-0.003, 0.0, 0, TimeScaler::Moving}, Case {nan, 0.0, 0, TimeScaler::Moving},
                          Case {end + 0.002, end, 19, TimeScaler::PlayedOut}}) {
        SCOPED_TRACE("start " + std::to_string(c.start));
        TimeScaler scaler {dt};
        ASSERT_TRUE(scaler.set_trajectory(&trajectory, c.start));
        EXPECT_DOUBLE_EQ(scaler.get_time(), c.first);
        EXPECT_EQ(scaler.get_index(), c.index);
        EXPECT_EQ(scaler.get_unscaled_time(), 0.0);
        State out;
        ASSERT_EQ(scaler.next(out), TimeScaler::Moving);
        for (std::size_t j = 0; j < 3; ++j) {
            // Joint j sits at j + t, so the position reveals the playback time the output was
            // taken at.
            EXPECT_NEAR(out.position[j], static_cast<double>(j) + c.first, 1e-12);
        }
        // From there playback steps a full period at a time.
        if (c.code_after == TimeScaler::Moving) {
            // Skipped for the start at the end, where no period is left to step.
            EXPECT_NEAR(scaler.get_time(), c.first + dt, 1e-12);
        }
        EXPECT_EQ(scaler.next(out), c.code_after);
    }
}

TEST(TimeScaler, SingleSampleIsPlayedOnceThenPlayedOut) {
    auto trajectory = line(1);
    // Set apart from the only sample's time, 0.0, to show that playback goes to the trajectory's
    // duration after that sample and not just one period on.
    trajectory.duration = 0.25;
    TimeScaler scaler {dt};
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    State state;
    EXPECT_EQ(scaler.next(state), TimeScaler::Moving);
    EXPECT_EQ(state.position, trajectory.positions[0]);
    EXPECT_EQ(scaler.get_time(), 0.25);
    EXPECT_EQ(scaler.next(state), TimeScaler::PlayedOut);
}

TEST(TimeScaler, ReducedSpeedInterpolatesAndScalesVelocityAndAcceleration) {
    const auto trajectory = line(50);
    TimeScaler scaler {dt};
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    scaler.set_scale_user(0.5);
    for (int call = 0; call < 10; ++call) {
        // Taken before the call, since the output belongs to the playback time on entry.
        const double t = scaler.get_time();
        State out;
        ASSERT_EQ(scaler.next(out), TimeScaler::Moving);
        // Playback time advances by half a period per call, less the drift.
        EXPECT_NEAR(t, call * dt * 0.5, 1e-12);
        for (std::size_t j = 0; j < 3; ++j) {
            EXPECT_NEAR(out.position[j], static_cast<double>(j) + t, 1e-12);
            EXPECT_NEAR(out.velocity[j], 0.5, 1e-12);
            // Acceleration goes with the square of the scale: 0.5 * 0.5 = 0.25, so joint 2's 2.5
            // comes out as 0.625.
            EXPECT_NEAR(out.acceleration[j], 0.25 * (0.5 + static_cast<double>(j)), 1e-12);
        }
    }
    // The tenth call played 9 * 0.002 = 0.018 s, which lies between sample 4 at 0.016 s and sample
    // 5 at 0.020 s.
    EXPECT_EQ(scaler.get_index(), 4u);
}

TEST(TimeScaler, ZeroUserScaleHoldsTheFirstSample) {
    const auto trajectory = line(10);
    TimeScaler scaler {dt};
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    scaler.set_scale_user(0.0);
    for (int call = 0; call < 5; ++call) {
        State out;
        ASSERT_EQ(scaler.next(out), TimeScaler::UserScaleZero);
        // Compared with a tolerance because the playback time slips slightly below sample 0 during
        // the pause.
        expect_values_near(out.position, trajectory.positions[0], 1e-12, "held position");
        EXPECT_EQ(out.velocity, std::vector<double>(3, 0.0));
        EXPECT_EQ(out.acceleration, std::vector<double>(3, 0.0));
        // The index has to stay at the first sample even though the playback time turns negative;
        // it is unsigned and could not go below zero.
        EXPECT_EQ(scaler.get_index(), 0u);
    }
    // Paused playback drifts back by the drift constant per call; the clock of the ramps runs on.
    EXPECT_EQ(scaler.get_time(), -5 * 0x1p-51);
    EXPECT_NEAR(scaler.get_unscaled_time(), 5 * dt, 1e-15);
}

TEST(TimeScaler, RampSegmentsInterpolateAndEndAtTheirEndTime) {
    // The values are start time, end time, start scale and end scale. At 2.0 half the time has
    // passed, so the scale is 0.2 + 0.5 * 0.8 = 0.6. The call returns true while the ramp runs and
    // false from the end time on, with the end scale set exactly.
    const TimeScaler::MoveScaleLinearly ramp {1.0, 3.0, 0.2, 1.0};
    double scale = -1.0;
    EXPECT_TRUE(ramp(1.0, scale));
    EXPECT_DOUBLE_EQ(scale, 0.2);
    EXPECT_TRUE(ramp(2.0, scale));
    EXPECT_DOUBLE_EQ(scale, 0.6);
    EXPECT_FALSE(ramp(3.0, scale));
    EXPECT_EQ(scale, 1.0);
    scale = -1.0;
    EXPECT_FALSE(ramp(9.0, scale));
    EXPECT_EQ(scale, 1.0);
    // With equal start and end times the elapsed fraction would be 0 / 0, so the end scale must
    // come out without that division.
    const TimeScaler::MoveScaleLinearly instant {2.0, 2.0, 1.0, 0.0};
    EXPECT_FALSE(instant(2.0, scale));
    EXPECT_EQ(scale, 0.0);
}

TEST(TimeScaler, ScaleStateScalesVelocityLinearlyAndAccelerationQuadratically) {
    State state {1.5, {1.0, -2.0}, {2.0, -4.0}, {3.0, -1.0}};
    // Halves and quarters are exact in binary, so the results can be compared with EXPECT_EQ: 3.0
    // * 0.25 = 0.75.
    scale_state(state, 0.5);
    EXPECT_EQ(state.time, 1.5);
    EXPECT_EQ(state.position, (std::vector<double> {1.0, -2.0}));
    EXPECT_EQ(state.velocity, (std::vector<double> {1.0, -2.0}));
    EXPECT_EQ(state.acceleration, (std::vector<double> {0.75, -0.25}));
}

TEST(TimeScaler, RequestsThatChangeNothingStartNoRamp) {
    const auto trajectory = line(10);
    struct Case {
        std::string name;
        double target;
        double duration;
    };
    // A target that is not finite is refused, not clamped: minus infinity does not mean a ramp to
    // 0.
    const std::vector<Case> cases {
        {"already at the target", 1.0, 1.0}, {"within 2^-48 of it", 1.0 - 0x1p-50, 1.0}, {"negative duration", 0.0, -1.0},
        {"NaN duration", 0.0, nan},           {"NaN target", nan, 1.0},                   {"infinite target", -inf, 1.0},
    };
    for (const auto& c : cases) {
        TimeScaler scaler {dt};
        ASSERT_TRUE(scaler.set_trajectory(&trajectory));
        // An active ramp is switched off by a request that starts none; its future is not settled.
        const auto running = scaler.move_scale_user_linearly_to_and_watch(0.5, 10.0);
        ASSERT_TRUE(running.valid());
        State out;
        // This first call evaluates the running ramp at its start, where it still gives 1.0. The
        // first two cases therefore do name the current scale although a ramp to 0.5 is on.
        scaler.next(out);
        const double scale = scaler.get_scale_user();
        const auto future = scaler.move_scale_user_linearly_to_and_watch(c.target, c.duration);
        // An invalid future is how a caller learns that no ramp was started. Waiting on it is
        // undefined, so `valid()` has to be checked first.
        EXPECT_FALSE(future.valid()) << c.name;
        EXPECT_FALSE(scaler.scale_user_moving()) << c.name;
        scaler.next(out);
        EXPECT_EQ(scaler.get_scale_user(), scale) << c.name;
        // A timeout means there is neither a value nor a broken promise: switching the ramp off
        // keeps its promise alive, unlike replacing the ramp.
        EXPECT_EQ(running.wait_for(std::chrono::seconds {0}), std::future_status::timeout) << c.name;
    }
}

TEST(TimeScaler, ZeroDurationRampReachesItsTargetAtTheNextCall) {
    const auto trajectory = line(10);
    TimeScaler scaler {dt};
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    const auto future = scaler.move_scale_user_linearly_to_and_watch(0.25, 0.0);
    ASSERT_TRUE(future.valid());
    // The request alone does not change the scale; the target is applied by the next call of
    // `next`, even when the duration is zero.
    EXPECT_EQ(scaler.get_scale_user(), 1.0);
    State out;
    EXPECT_EQ(scaler.next(out), TimeScaler::Moving);
    EXPECT_EQ(scaler.get_scale_user(), 0.25);
    ASSERT_EQ(future.wait_for(std::chrono::seconds {0}), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_FALSE(scaler.scale_user_moving());
}

TEST(TimeScaler, PauseRampLowersTheScaleEachPeriodAndReportsItsEnd) {
    const auto trajectory = line(400);
    TimeScaler scaler {dt};
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    State out;
    // Moves the unscaled time to about 0.04 s, so a ramp that wrongly counted from zero instead of
    // from the time of the request would show.
    for (int warmup = 0; warmup < 10; ++warmup) {
        scaler.next(out);
    }
    const double u = scaler.get_unscaled_time();
    const auto future = scaler.move_scale_user_linearly_to_and_watch(0.0, 0.7);
    ASSERT_TRUE(future.valid());
    int k = 1;
    for (;; ++k) {
        ASSERT_LT(k, 200);
        const double clock = scaler.get_unscaled_time();
        const int code = scaler.next(out);
        const bool ended = future.wait_for(std::chrono::seconds {0}) == std::future_status::ready;
        // Decides by the same clock value that `next` is about to use, so rounding in the clock
        // cannot make the test and the scaler disagree about the ending call.
        if (clock - u < 0.7) {
            EXPECT_FALSE(ended) << "call " << k;
            // Call k runs at k - 1 periods into the ramp: the first still gives 1.0, the second 1
            // - 0.004 / 0.7, about 0.9943.
            EXPECT_NEAR(scaler.get_scale_user(), 1.0 - (k - 1) * dt / 0.7, 1e-9) << "call " << k;
            EXPECT_EQ(code, TimeScaler::Moving) << "call " << k;
            continue;
        }
        // The first call whose clock has reached the end applies 0 and settles the future.
        EXPECT_TRUE(ended);
        EXPECT_TRUE(future.get());
        EXPECT_EQ(scaler.get_scale_user(), 0.0);
        EXPECT_EQ(code, TimeScaler::UserScaleZero);
        break;
    }
    // 0.7 / 0.004 is 175 periods, and the first call is at 0, so call 176 ends the ramp. Rounding
    // in the summed clock may shift that by one.
    EXPECT_NEAR(k, 176, 1);
    EXPECT_FALSE(scaler.scale_user_moving());
    EXPECT_EQ(scaler.next(out), TimeScaler::UserScaleZero);
}

TEST(TimeScaler, NewTrajectoryRebasesARunningRampOntoItsClock) {
    const auto first = line(400);
    const auto second = line(400);
    TimeScaler scaler {dt};
    ASSERT_TRUE(scaler.set_trajectory(&first));
    const auto future = scaler.move_scale_user_linearly_to_and_watch(0.0, 1.0);
    State out;
    // Call 126 runs at 125 * 0.004 = 0.5 s, halfway down the one-second ramp.
    for (int k = 0; k < 126; ++k) {
        scaler.next(out);
    }
    ASSERT_NEAR(scaler.get_scale_user(), 0.5, 1e-9);

    ASSERT_TRUE(scaler.set_trajectory(&second));
    EXPECT_TRUE(scaler.scale_user_moving());
    // The clock restarts, so a ramp still holding its old start and end times would jump back
    // towards its beginning; its times have to move along.
    EXPECT_EQ(scaler.get_unscaled_time(), 0.0);
    // From 0.5 to 0 over the remaining 0.5 s: the same slope, the same end scale.
    int k = 1;
    for (;; ++k) {
        ASSERT_LT(k, 200);
        const double clock = scaler.get_unscaled_time();
        scaler.next(out);
        // A clock within 1e-9 of the end falls into neither branch, as rounding decides whether
        // the ramp ends there. Call 126 is at about 0.5 s and passes unchecked; call 127 is
        // clearly past the end and leaves the loop.
        if (clock < 0.5 - 1e-9) {
            EXPECT_NEAR(scaler.get_scale_user(), 0.5 - (k - 1) * dt, 1e-9) << "call " << k;
            EXPECT_EQ(future.wait_for(std::chrono::seconds {0}), std::future_status::timeout);
        } else if (clock >= 0.5 + 1e-9) {
            break;
        }
    }
    EXPECT_NEAR(k, 126, 1);
    ASSERT_EQ(future.wait_for(std::chrono::seconds {0}), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_EQ(scaler.get_scale_user(), 0.0);
}

TEST(TimeScaler, RebasingAnEndlessRampKeepsItGoing) {
    const auto trajectory = line(10);
    TimeScaler scaler {dt};
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    // An infinite duration is accepted, while NaN is not. The elapsed fraction is then t / inf =
    // 0, so the scale stays at 1.0 however long the ramp runs.
    const auto future = scaler.move_scale_user_linearly_to_and_watch(0.0, inf);
    State out;
    scaler.next(out);
    // Moving the ramp to the new clock must not turn its infinite end into NaN, for instance
    // through inf / inf or inf - inf.
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(scaler.next(out), TimeScaler::Moving);
        EXPECT_EQ(scaler.get_scale_user(), 1.0);
    }
    EXPECT_TRUE(scaler.scale_user_moving());
    EXPECT_EQ(future.wait_for(std::chrono::seconds {0}), std::future_status::timeout);
}

TEST(TimeScaler, PauseOutlivedByItsTrajectoryReportsFalse) {
    const auto trajectory = line(5);
    TimeScaler scaler {dt};
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    // Five samples last 0.016 s, far less than the ten-second ramp, so playback is bound to end
    // first.
    const auto future = scaler.move_scale_user_linearly_to_and_watch(0.0, 10.0);
    State out;
    int code = TimeScaler::Moving;
    for (int k = 0; k < 20 && code != TimeScaler::PlayedOut; ++k) {
        code = scaler.next(out);
    }
    ASSERT_EQ(code, TimeScaler::PlayedOut);
    ASSERT_EQ(future.wait_for(std::chrono::seconds {0}), std::future_status::ready);
    EXPECT_FALSE(future.get());
    // The ramp stays on and later calls go on reporting the end without failing.
    EXPECT_TRUE(scaler.scale_user_moving());
    // Setting a promise a second time throws `std::future_error`. As the ramp is still on, these
    // calls have to notice that its future is already settled.
    EXPECT_EQ(scaler.next(out), TimeScaler::PlayedOut);
    EXPECT_EQ(scaler.next(out), TimeScaler::PlayedOut);

    // A new ramp gets a future of its own.
    const auto resumed = scaler.move_scale_user_linearly_to_and_watch(1.0, 0.0);
    // The ramp was requested after playback had ended. Loading carries it over to the new
    // trajectory, and the following call applies and settles it.
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    scaler.next(out);
    ASSERT_EQ(resumed.wait_for(std::chrono::seconds {0}), std::future_status::ready);
    EXPECT_TRUE(resumed.get());
}

TEST(TimeScaler, ReplacedRampBreaksTheFutureOfTheOneWaitedOn) {
    const auto trajectory = line(10);
    TimeScaler scaler {dt};
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    const auto future = scaler.move_scale_user_linearly_to_and_watch(0.0, 1.0);
    std::promise<void> waiting;
    auto waiter = std::async(std::launch::async, [&] {
        waiting.set_value();
        try {
            future.get();
            return std::string {"value"};
        } catch (const std::future_error& error) {
            return error.code() == std::future_errc::broken_promise ? std::string {"broken promise"} : std::string {error.what()};
        }
    });
    // Makes sure the waiter's thread is running before the ramp is replaced. It need not be
    // blocked in `get` yet: the broken promise is stored and found there later too.
    waiting.get_future().wait();
    // The new ramp takes the old one's place, whose promise is destroyed without a value; the
    // standard library reports that to waiters as `broken_promise`.
    scaler.move_scale_user_linearly_to(1.0 - 0.5, 2.0);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds {5}), std::future_status::ready);
    EXPECT_EQ(waiter.get(), "broken promise");
}

TEST(TimeScaler, RampWaitedOnFromAnotherThreadEndsWhileCallersKeepChangingTheScaler) {
    // 2000 samples last 8 s against a ramp of 0.2 s, so the trajectory cannot end first and settle
    // the future with false.
    const auto trajectory = line(2000);
    TimeScaler scaler {dt};
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    std::atomic<bool> streaming {true};
    // Ramps follow the count of calls, not real time. At one call per 200 microseconds or so, the
    // 50 periods of the ramp pass much faster than 0.2 s.
    std::thread streamer {[&] {
        State out;
        while (streaming) {
            scaler.next(out);
            std::this_thread::sleep_for(std::chrono::microseconds {200});
        }
    }};
    const auto future = scaler.move_scale_user_linearly_to_and_watch(0.0, 0.2);
    // Waiting must not hold a lock that `next` or the calls below need; otherwise the streamer
    // could never bring the ramp to its end and this would deadlock.
    auto waiter = std::async(std::launch::async, [&] { return future.get(); });
    // Callers keep reaching the scaler while the waiter waits on the ramp.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {10};
    while (waiter.wait_for(std::chrono::milliseconds {0}) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        (void)scaler.get_time();
        (void)scaler.get_scale_user();
        scaler.set_tcp_velocity_constraint(std::nullopt);
        std::this_thread::sleep_for(std::chrono::microseconds {100});
    }
    // Stopped and joined before any ASSERT: a failing one returns from the test, and destroying a
    // thread that is still joinable calls `std::terminate`.
    streaming = false;
    streamer.join();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds {0}), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(scaler.get_scale_user(), 0.0);
}

// A one-joint arm whose TCP runs on a circle of 1 m radius.
std::shared_ptr<RobotArm> circle_arm() {
    return std::make_shared<RobotArm>("circle", std::vector<DenavitHartenberg> {{1.0, 0.0, 0.0, 0.0}});
}

// TCP speed of `line` played at full speed on `circle_arm`.
double path_speed(const RobotArm& arm, const Trajectory& trajectory) {
    const auto a = arm.calculate_tcp(trajectory.positions[0]);
    const auto b = arm.calculate_tcp(trajectory.positions[1]);
    // Measures the chord between two samples, not the arc. At 0.004 rad per step the chord is
    // shorter by a share of about 7e-7, far more than the 1e-9 tolerance of the factors, so the
    // limits are derived from this speed and not from a nominal 1 m/s.
    return a.translational_distance(b) / (trajectory.times[1] - trajectory.times[0]);
}

// Members are initialised in order of declaration, so `speed` has to stay below `arm` and
// `trajectory`, which it is computed from. GoogleTest builds a new fixture for each test, so the
// TCP factor starts at 1.0.
class TcpLimit : public ::testing::Test {
protected:
    std::shared_ptr<RobotArm> arm = circle_arm();
    Trajectory trajectory = line(400, 1);
    double speed = path_speed(*arm, trajectory);
    TimeScaler scaler {dt};
};

TEST_F(TcpLimit, FactorFollowsTheLimitAtMostAFifthPerPeriodOnceApproached) {
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    scaler.set_tcp_velocity_constraint(TcpVelocityConstraint {arm, speed / 2.0, false});
    // Half the speed allowed means a factor of 0.5. It falls by 0.2 per call, 1.0 to 0.8 to 0.6,
    // and the third step stops at 0.5 instead of going on to 0.4.
    const std::vector<double> factors {0.8, 0.6, 0.5, 0.5, 0.5};
    for (std::size_t k = 0; k < factors.size(); ++k) {
        State out;
        ASSERT_EQ(scaler.next(out), TimeScaler::Moving);
        EXPECT_NEAR(scaler.get_scale_tcp(), factors[k], 1e-9) << "call " << k + 1;
        // The new factor applies at once to the state handed out.
        EXPECT_NEAR(out.velocity[0], factors[k], 1e-9) << "call " << k + 1;
    }
}

TEST_F(TcpLimit, FirstApproachLowersTheFactorSlowlyUntilWithinTheLimit) {
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    scaler.set_tcp_velocity_constraint(TcpVelocityConstraint {arm, speed / 2.0, true});
    State out;
    double previous = 1.0;
    int calls = 0;
    // The scaler clears the flag itself once the speed is within the limit, so it is read back
    // through the getter before each call.
    while (scaler.get_tcp_velocity_constraint()->is_first_approach) {
        ASSERT_LT(++calls, 200);
        ASSERT_EQ(scaler.next(out), TimeScaler::Moving);
        // The call that clears the flag lands on the limit with a step of another size, so only
        // the calls before it are held to dt / 0.7, about 0.0057.
        if (scaler.get_tcp_velocity_constraint()->is_first_approach) {
            EXPECT_NEAR(previous - scaler.get_scale_tcp(), dt / 0.7, 1e-12) << "call " << calls;
        }
        previous = scaler.get_scale_tcp();
    }
    // 0.5 / 0.0057 gives 87.5 steps, so the limit is reached at about the 88th call.
    EXPECT_NEAR(calls, 0.5 / (dt / 0.7) + 1, 1.5);
    for (int k = 0; k < 5; ++k) {
        ASSERT_EQ(scaler.next(out), TimeScaler::Moving);
        EXPECT_NEAR(scaler.get_scale_tcp(), 0.5, 1e-9);
    }
    EXPECT_FALSE(scaler.get_tcp_velocity_constraint()->is_first_approach);
}

TEST_F(TcpLimit, FactorRecoversSlowlyOnAStillTcpAcrossTrajectoriesAndWithoutALimit) {
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    scaler.set_tcp_velocity_constraint(TcpVelocityConstraint {arm, speed / 2.0, false});
    State out;
    for (int k = 0; k < 5; ++k) {
        scaler.next(out);
    }
    ASSERT_NEAR(scaler.get_scale_tcp(), 0.5, 1e-9);

    // Samples with one TCP position: the factor survives the new trajectory and recovers.
    const auto still = line(400, 1, dt, 0.0);
    ASSERT_TRUE(scaler.set_trajectory(&still));
    EXPECT_NEAR(scaler.get_scale_tcp(), 0.5, 1e-9);
    for (int k = 1; k <= 10; ++k) {
        scaler.next(out);
        EXPECT_NEAR(scaler.get_scale_tcp(), 0.5 + k * dt / 0.7, 1e-9);
    }
    // Removing the limit does not put the factor back to 1.0 at once. From about 0.557 it goes on
    // rising by 0.0057 per call and gets there after some 78 calls, well within the 200 below.
    scaler.set_tcp_velocity_constraint(std::nullopt);
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    const double from = scaler.get_scale_tcp();
    for (int k = 1; k <= 200; ++k) {
        scaler.next(out);
        EXPECT_NEAR(scaler.get_scale_tcp(), std::min(1.0, from + k * dt / 0.7), 1e-9);
    }
}

// Still, then moving at twice the limit, then still again: every segment's own TCP speed counts,
// whether playback moves on by one sample per call or jumps over samples.
TEST_F(TcpLimit, FactorFollowsEachSegmentsOwnSpeed) {
    // At full speed these spacings make a call move on by one, two or three samples.
    for (const double spacing : {dt, dt / 2.0, dt / 3.0}) {
        const double step = 2.0 * spacing;  // 2 rad/s on a 1 m radius
        Trajectory path {1};
        for (std::size_t k = 0; k <= 400; ++k) {
            // Samples 0 to 10 stand still, 11 to 200 advance by one step each, and the rest stay
            // at 190 steps. With a spacing of 0.004 s the step is 0.008 rad and the joint ends at
            // 1.52 rad.
            const double q = k <= 10 ? 0.0 : static_cast<double>(std::min<std::size_t>(k, 200) - 10) * step;
            path.times.push_back(static_cast<double>(k) * spacing);
            path.positions.push_back({q});
            // Zero although the joint moves, so the factor can only be right if the TCP speed is
            // taken from the positions.
            path.velocities.push_back({0.0});
            path.accelerations.push_back({0.0});
        }
        path.duration = path.times.back();
        const double moving = arm->calculate_tcp({0.0}).translational_distance(arm->calculate_tcp({step})) / spacing;

        // Hides the fixture's scaler, so each spacing starts with a factor of 1.0.
        TimeScaler scaler {dt};
        ASSERT_TRUE(scaler.set_trajectory(&path));
        scaler.set_tcp_velocity_constraint(TcpVelocityConstraint {arm, moving / 2.0, false});
        std::vector<double> factors;
        State out;
        while (scaler.next(out) != TimeScaler::PlayedOut && factors.size() < 2000) {
            factors.push_back(scaler.get_scale_tcp());
        }
        const auto first_drop = std::find_if(factors.begin(), factors.end(), [](double f) { return f < 1.0; });
        // At the finest spacing the ten still segments last only 10 / 3 calls, so three calls
        // without a drop is the most that can be asked for.
        ASSERT_GE(std::distance(factors.begin(), first_drop), 3) << "spacing " << spacing;
        // Also keeps the accesses to `first_drop[1]` and `first_drop + 2` below within the vector.
        ASSERT_GE(std::distance(first_drop, factors.end()), 30) << "spacing " << spacing;
        EXPECT_NEAR(first_drop[0], 0.8, 1e-9) << "spacing " << spacing;
        EXPECT_NEAR(first_drop[1], 0.6, 1e-9) << "spacing " << spacing;
        auto k = first_drop + 2;
        // One step of recovery is about 0.0057, far above the margin of 1e-6, so the loop stops at
        // the first call of the recovery.
        for (; k != factors.end() && *k < 0.5 + 1e-6; ++k) {
            EXPECT_NEAR(*k, 0.5, 1e-9) << "spacing " << spacing;
        }
        EXPECT_GE(std::distance(first_drop, k), 20) << "spacing " << spacing;
        // Has to come before the last loop, which would otherwise check nothing if the factor
        // never recovered.
        ASSERT_NE(k, factors.end()) << "spacing " << spacing;
        // Starts one step above 0.5, because `k` already points to the first raised factor.
        for (double expected = 0.5 + dt / 0.7; k != factors.end(); ++k, expected = std::min(1.0, expected + dt / 0.7)) {
            EXPECT_NEAR(*k, expected, 1e-9) << "spacing " << spacing;
        }
    }
}

TEST_F(TcpLimit, ArmOfOtherJointsIsLeftOutInsteadOfFailing) {
    const auto two_joints = line(50, 2);
    ASSERT_TRUE(scaler.set_trajectory(&two_joints));
    // The limit is tight enough that, if it were applied, the first call would already lower the
    // factor to 0.8. A steady 1.0 therefore proves that it was left out.
    scaler.set_tcp_velocity_constraint(TcpVelocityConstraint {arm, speed / 100.0, false});
    State out;
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(scaler.next(out), TimeScaler::Moving);
        EXPECT_EQ(scaler.get_scale_tcp(), 1.0);
    }
    // A constraint without an arm is treated the same way: playback goes on unlimited.
    scaler.set_tcp_velocity_constraint(TcpVelocityConstraint {nullptr, speed / 100.0, false});
    EXPECT_EQ(scaler.next(out), TimeScaler::Moving);
    EXPECT_EQ(scaler.get_scale_tcp(), 1.0);
    // Once the trajectory fits the arm, the same limit applies.
    scaler.set_tcp_velocity_constraint(TcpVelocityConstraint {arm, speed / 100.0, false});
    // The limit was set while the two-joint trajectory was still loaded, so whether the arm fits
    // has to be judged anew for the trajectory being played.
    ASSERT_TRUE(scaler.set_trajectory(&trajectory));
    scaler.next(out);
    EXPECT_NEAR(scaler.get_scale_tcp(), 0.8, 1e-9);
}

}  // namespace
}  // namespace ostrel::drivers
