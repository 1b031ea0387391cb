#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostrel/motion.hpp>

#include "test_driver.hpp"
#include "tests/playback/capture_stdout.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::drivers;
using namespace std::chrono_literals;
using namespace pelorn_test;

// The threshold is captured by value, so the trigger stays valid after this call returns. The
// condition keeps holding once the time is reached; that the event still fires once is the
// driver's doing, not the trigger's.
Trigger after(double seconds) {
    return Trigger {[seconds](const std::shared_ptr<Robot>&, double time, const std::vector<double>&,
                              const Trajectory&) { return time >= seconds; }};
}

// Leaves an event pending for a whole motion, which shows that it does not block its neighbours
// and that the end of the motion clears it.
Trigger never() {
    return Trigger {[](const std::shared_ptr<Robot>&, double, const std::vector<double>&, const Trajectory&) {
        return false;
    }};
}

// Records which action ran, at which playback time and in which cycle.
struct Journal {
    struct Entry {
        std::string name;
        double time;
        // Number of periods already played when the action ran. Equal values in two entries mean
        // that both fired in the same period.
        std::size_t cycle;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    // Must be set before a recorded action runs, because the action reads the played count through
    // it.
    TestDriver* driver {nullptr};

    Action record(const std::string& name) {
        // The action holds a pointer to this journal and its own copy of the name, so the journal
        // has to stay in place for as long as the action may run.
        return Action {[this, name](double time) {
            std::lock_guard lock {mutex};
            entries.push_back(Entry {name, time, driver->played().size()});
        }};
    }
    std::vector<std::string> names() {
        // The names are copied out under the lock because periods, and with them the recording
        // actions, may be played on another thread.
        std::lock_guard lock {mutex};
        std::vector<std::string> result;
        for (const auto& entry : entries) {
            result.push_back(entry.name);
        }
        return result;
    }
};

template <class T>
void run_out(TestDriver& driver, const std::shared_future<T>& future) {
    // The zero timeout polls without blocking, since nothing else advances the motion here. The
    // limit of 5000 periods, 20 s of control time, ends a test whose future is never completed.
    for (int i = 0; i < 5000 && future.wait_for(0s) != std::future_status::ready; ++i) {
        driver.cycle();
    }
    // A failed ASSERT returns from this helper alone; the calling test carries on after it.
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
}

class Events : public ::testing::Test {
protected:
    TestDriver driver {six_axis_planner()};
    Journal journal;

    void SetUp() override {
        // The motions below start at home, so the robot has to stand there before one is run.
        driver.place_robot(home);
        journal.driver = &driver;
    }
};

// Order of firing follows the conditions first: after 60 periods, 0.24 s, the 0.1 s event has run
// before the 0.2 s one although it was added later. "never" and "later" make up the two that still
// wait.
TEST_F(Events, FireOnceInInsertionOrderAndTheRestWait) {
    driver.add_event(after(0.2), journal.record("first"));
    driver.add_event(never(), journal.record("never"));
    driver.add_event(after(0.1), journal.record("second"));
    driver.add_event(after(0.4), journal.record("later"));
    auto motion = driver.run_async(straight_line(home, away, 1.0));
    driver.cycles(60);
    // Each fires in the first period in which its own condition holds.
    EXPECT_THAT(journal.names(), ::testing::ElementsAre("second", "first"));
    EXPECT_EQ(driver.events.size(), 2u);
    run_out(driver, motion);
    EXPECT_THAT(journal.names(), ::testing::ElementsAre("second", "first", "later"));
    // Pending events end with their motion.
    EXPECT_TRUE(driver.events.empty());

    // A second motion shows that the dropped "never" and the fired events leave nothing behind:
    // the count stays at three.
    auto next = driver.run_async(straight_line(away, home, 0.2));
    run_out(driver, next);
    EXPECT_EQ(journal.names().size(), 3u);
}

// Insertion order decides between events whose conditions first hold in the same period. 20
// periods reach about 0.08 s, too early for both; 30 reach about 0.12 s, so both have run, and the
// unfulfilled "c" between them did not stop "b".
TEST_F(Events, EventsHoldingInOnePeriodFireTogetherInOrder) {
    driver.add_event(after(0.1), journal.record("a"));
    driver.add_event(never(), journal.record("c"));
    driver.add_event(after(0.1), journal.record("b"));
    auto motion = driver.run_async(straight_line(home, away, 0.5));
    driver.cycles(20);
    EXPECT_TRUE(journal.names().empty());
    driver.cycles(10);
    ASSERT_THAT(journal.names(), ::testing::ElementsAre("a", "b"));
    EXPECT_EQ(journal.entries[0].cycle, journal.entries[1].cycle);
    EXPECT_NEAR(journal.entries[0].time, 0.1, 0.004);
    {
        // The inner block gives the mutex back before run_out plays more periods, which still have
        // "c" to examine.
        std::lock_guard lock {driver.events_mutex};
        EXPECT_EQ(driver.events.size(), 1u);  // "c" waits
    }
    run_out(driver, motion);
}

// Triggers and actions see trajectory time, not elapsed control time. At speed 0.5 a period
// advances playback by 0.002 s, so reaching 0.5 s takes about 250 periods, and the action must get
// a time less than one full period past the threshold.
TEST_F(Events, TheActionGetsThePlaybackTimeAtTheUserSpeed) {
    driver.set_speed(0.5);
    double fired_at = -1.0;
    driver.add_event(after(0.5), Action {[&](double time) { fired_at = time; }});
    auto motion = driver.run_async(straight_line(home, away, 1.0));
    std::size_t cycles = 0;
    // The bound of 1000 periods is four times the expected count, so an event that fails to fire
    // ends in a failed check instead of an endless loop.
    while (fired_at < 0.0 && cycles < 1000) {
        driver.cycle();
        ++cycles;
    }
    EXPECT_GE(fired_at, 0.5);
    EXPECT_LT(fired_at, 0.5 + 0.004);
    // At half speed half a trajectory second takes one second of control periods.
    EXPECT_NEAR(static_cast<double>(cycles), 1.0 / 0.004, 2.0);
    run_out(driver, motion);
}

// Calling add_event from inside an action must neither block nor wait for the next period. The new
// event goes to the end of the list being examined, and its condition after(0.0) holds at once, so
// both entries carry the same cycle.
TEST_F(Events, AnActionMayAddAnEventThatIsExaminedInTheSamePeriod) {
    driver.add_event(after(0.02), Action {[&](double) {
                         // Runs the recorder directly; the time it notes is the 0.0 passed here,
                         // while the cycle is the real one.
                         journal.record("outer").function(0.0);
                         driver.add_event(after(0.0), journal.record("inner"));
                     }});
    auto motion = driver.run_async(straight_line(home, away, 0.2));
    driver.cycles(10);
    ASSERT_THAT(journal.names(), ::testing::ElementsAre("outer", "inner"));
    EXPECT_EQ(journal.entries[0].cycle, journal.entries[1].cycle);
    run_out(driver, motion);
}

TEST_F(Events, AFailingTriggerOrActionIsDroppedAndTheMotionGoesOn) {
    driver.add_event(Trigger {[](const std::shared_ptr<Robot>&, double, const std::vector<double>& position,
                                 const Trajectory&) { return position.at(9) > 0.0; }},
                     journal.record("out of range"));
    driver.add_event(after(0.01), Action {[](double) { throw std::runtime_error {"action failed"}; }});
    driver.add_event(after(0.01), Action {});
    driver.add_event(Trigger {}, journal.record("no condition"));
    driver.add_event(after(0.02), journal.record("healthy"));
    ostrel::testing::CoutCapture output;
    auto motion = driver.run_async(straight_line(home, away, 0.3));
    driver.cycles(10);
    EXPECT_THAT(journal.names(), ::testing::ElementsAre("healthy"));
    EXPECT_TRUE(driver.events.empty());
    run_out(driver, motion);
    EXPECT_EQ(outcome(motion).code, Result::Success.code);
    // The printer thread writes the log lines.
    const auto out = output.wait_for([](const std::string& text) {
        return text.find("action failed") != std::string::npos && text.find("_M_range_check") != std::string::npos;
    });
    EXPECT_THAT(out, ::testing::HasSubstr("[ostrel.driver] An event failed and was dropped: action failed"));
    EXPECT_THAT(out, ::testing::HasSubstr("[ostrel.driver] An event failed and was dropped: vector::_M_range_check"));
}

// Ten periods and a ramp that covers about 0.35 s of trajectory stop playback near 0.4 s, before
// "late" is due at 0.9 s. The resumed motion then begins without it, so finishing the path does
// not fire it either.
TEST_F(Events, ACompletedPauseDropsThePendingEvents) {
    driver.add_event(after(0.9), journal.record("late"));
    auto motion = driver.run_async(straight_line(home, away, 1.0));
    driver.cycles(10);
    auto pause = driver.pause_async();
    run_out(driver, motion);
    ASSERT_TRUE(outcome(pause));
    EXPECT_TRUE(driver.events.empty());
    auto resumed = driver.resume_async();
    run_out(driver, resumed);
    EXPECT_TRUE(journal.names().empty());
}

// Stands for whatever holds a thread up while it has a part in an event: until opened (or for ten
// seconds, so that a failing test still ends), `pass` waits.
struct Gate {
    std::promise<void> opened;
    // Initialised from `opened`, so it has to be declared after it. Sharing the future allows
    // repeated waits, where a plain future's get_future could be taken just once.
    std::shared_future<void> open {opened.get_future().share()};
    std::promise<void> reached;
    std::atomic<bool> armed {false};

    void pass() {
        // The exchange lets one caller per arming through to the wait. Later copies pass freely,
        // which also keeps set_value from being called twice on `reached`, as that would throw.
        if (armed.exchange(false)) {
            reached.set_value();
            open.wait_for(10s);
        }
    }
};

// A trigger that never holds and whose copy waits at the gate, as copying a Python callable waits
// for the interpreter lock.
struct GatedCopy {
    std::shared_ptr<Gate> gate;
    explicit GatedCopy(std::shared_ptr<Gate> gate) : gate {std::move(gate)} {}
    GatedCopy(const GatedCopy& other) : gate {other.gate} { gate->pass(); }
    // Moves skip the gate, so a test can tell a copy of the trigger from a mere hand-over.
    GatedCopy(GatedCopy&&) = default;
    bool operator()(const std::shared_ptr<Robot>&, double, const std::vector<double>&, const Trajectory&) const {
        return false;
    }
};

// The periods of the motion, played on a thread of their own; whether they were all played within
// two seconds.
bool periods_play_on(TestDriver& driver, std::size_t count) {
    // The future from std::async waits for its task when destroyed. If the periods are held up,
    // the result is already false after 2 s, but the return is delayed until the gate or lock
    // gives way at 10 s, so the driver is not in use by two threads afterwards.
    auto played = std::async(std::launch::async, [&driver, count] { driver.cycles(count); });
    return played.wait_for(2s) == std::future_status::ready;
}

// With no event pending, a period must get by without events_mutex, so a thread that keeps it
// cannot delay control.
TEST_F(Events, APeriodWithoutEventsTakesNoLockOfTheirs) {
    auto motion = driver.run_async(straight_line(home, away, 0.5));
    std::promise<void> release;
    std::promise<void> holding;
    std::thread holder([&] {
        std::lock_guard lock {driver.events_mutex};
        holding.set_value();
        release.get_future().wait_for(10s);
    });
    // Playing may start once the mutex is known to be held; otherwise the periods could slip past
    // before the holder has it.
    holding.get_future().wait();
    const bool played = periods_play_on(driver, 5);
    release.set_value();
    holder.join();
    EXPECT_TRUE(played);
    run_out(driver, motion);
}

// Copying a trigger into the driver may take long, so it must happen outside the lock that the
// periods need. "pending" is there so that the periods do have an event to examine.
TEST_F(Events, AnEventBeingCopiedInDoesNotHoldThePeriodsBack) {
    driver.add_event(never(), journal.record("pending"));
    auto motion = driver.run_async(straight_line(home, away, 0.5));
    auto gate = std::make_shared<Gate>();
    const Trigger gated {GatedCopy {gate}};
    // Armed after the trigger is built, because the copies made while wrapping it would otherwise
    // stop this thread at the gate.
    gate->armed = true;
    std::thread adder([&] { driver.add_event(gated, journal.record("gated")); });
    gate->reached.get_future().wait();
    const bool played = periods_play_on(driver, 5);
    gate->opened.set_value();
    adder.join();
    EXPECT_TRUE(played);
    {
        std::lock_guard lock {driver.events_mutex};
        // The slow event is still added once its copy completes, next to "pending".
        EXPECT_EQ(driver.events.size(), 2u);
    }
    run_out(driver, motion);
}

// The desired state is stored whether or not logging is on; the flag decides just the printing.
// The output is read back without a wait, so both lines have to be written before the call
// returns.
TEST_F(Events, DesiredStateAndTheMotionLog) {
    EXPECT_FALSE(driver.desired_state);
    driver.log_motions = true;
    ::testing::internal::CaptureStdout();
    driver.on_desired_state({0.1, 0.25}, {-1.5, 1e-7});
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::MatchesRegex("\\[ostrel\\.driver\\.log_motion\\] step=[0-9]+ \\| "
                                             "desired_position=\\[0\\.1, 0\\.25\\]\n"
                                             "\\[ostrel\\.driver\\.log_motion\\] step=[0-9]+ \\| "
                                             "desired_velocity=\\[-1\\.5, 1e-07\\]\n"));
    ASSERT_TRUE(driver.desired_state);
    EXPECT_EQ(driver.desired_state->time, 0.0);
    EXPECT_EQ(driver.desired_state->position, (std::vector<double> {0.1, 0.25}));
    EXPECT_TRUE(driver.desired_state->acceleration.empty());

    driver.log_motions = false;
    ::testing::internal::CaptureStdout();
    driver.on_desired_state({0.2, 0.3}, {0.0, 0.0});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(driver.desired_state->velocity, (std::vector<double> {0.0, 0.0}));
}

// The limit itself counts as within, so 0.001 passes and 0.0011 does not. Lists of different
// length are not within at any tolerance tried, two empty ones are, and a NaN joint passes, as it
// would with a test for differences greater than the tolerance.
TEST(PositionsWithin, Table) {
    struct Case {
        std::vector<double> a, b;
        double tolerance;
        bool within;
    };
    const std::vector<Case> cases {
        {{0, 0}, {0, 0.001}, 0.001, true},
        {{0, 0}, {0, 0.0011}, 0.001, false},
        {{0}, {0, 0}, 1.0, false},
        {{}, {}, 0.0, true},
        {{std::nan("")}, {0}, 0.001, true},
        {{1.0, -2.0}, {1.05, -2.05}, 0.1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Driver::are_positions_within(c.a, c.b, c.tolerance), c.within);
    }
}

TEST(SliceStateOffset, KeepsTheDriversJoints) {
    auto [planner, other] = pelorn_test::two_arm_cell();
    TestDriver driver {planner, other};
    ASSERT_EQ(driver.offset, 6u);

    // Positions count from 0, velocities from 10 and accelerations from 20, so a value in the
    // result shows which joint and list it came from.
    auto numbered = [](std::size_t n) {
        State state;
        state.time = 1.5;
        for (std::size_t i = 0; i < n; ++i) {
            state.position.push_back(static_cast<double>(i));
            state.velocity.push_back(10.0 + static_cast<double>(i));
            state.acceleration.push_back(20.0 + static_cast<double>(i));
        }
        return state;
    };
    auto twelve = numbered(12);
    driver.slice_state_offset(twelve);
    EXPECT_EQ(twelve.position, (std::vector<double> {6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(twelve.velocity, (std::vector<double> {16, 17, 18, 19, 20, 21}));
    EXPECT_EQ(twelve.acceleration, (std::vector<double> {26, 27, 28, 29, 30, 31}));
    EXPECT_EQ(twelve.time, 1.5);
    // States shorter than offset plus the driver's own joints, 6 + 6 = 12, keep their length; 6 is
    // the size of one that is already cut.
    for (std::size_t n : {6u, 9u, 0u}) {
        auto state = numbered(n);
        driver.slice_state_offset(state);
        EXPECT_EQ(state.position.size(), n);
    }
}

// One address serves for both input and output; a second one sets the output apart. Reusing
// "gripper" replaces both of its addresses, so two names remain.
TEST(IOAlias, ANameIsOverwrittenNeverRemoved) {
    TestDriver driver {six_axis_planner()};
    driver.create_io_alias("gripper", 3);
    EXPECT_EQ(driver.io_aliases.at("gripper").address_in, 3u);
    EXPECT_EQ(driver.io_aliases.at("gripper").address_out, 3u);
    driver.create_io_alias("gripper", 4, 5);
    driver.create_io_alias("lamp", 7);
    ASSERT_EQ(driver.io_aliases.size(), 2u);
    EXPECT_EQ(driver.io_aliases.at("gripper").address_in, 4u);
    EXPECT_EQ(driver.io_aliases.at("gripper").address_out, 5u);
}

// Actions run on the thread that plays the periods, not on the caller of run, so an action that
// shares data with the caller needs its own synchronisation.
TEST(EventsStreaming, EventsFireOnTheStreamingThread) {
    TestDriver driver {six_axis_planner()};
    driver.place_robot(home);
    std::promise<std::thread::id> fired;
    driver.add_event(after(0.1), Action {[&](double) { fired.set_value(std::this_thread::get_id()); }});
    driver.start_streaming();
    const auto result = driver.run(straight_line(home, away, 0.3));
    EXPECT_EQ(result.code, Result::Success.code);
    auto where = fired.get_future();
    // run has returned, so the event must already have fired; no waiting is allowed for it.
    ASSERT_EQ(where.wait_for(0s), std::future_status::ready);
    EXPECT_NE(where.get(), std::this_thread::get_id());
}

}  // namespace
