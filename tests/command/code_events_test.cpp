/*
 * Checks that CCodeEvents keeps a separate auto-reset event for each code: a set lets one wait
 * through and is then used up. The simpler tests set and wait on one thread with short timeouts.
 * The threaded one starts its waiters, confirms that they block, and only then sets their codes.
 * Timeouts passed to Wait are in milliseconds.
 */
#include "controller/code_events.hpp"
#include "proc_figures.hpp"
#include "wire.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using ArvennLink::CCodeEvents;
using namespace std::chrono_literals;

TEST(CodeEvents, AutoResetReleasesOneWaitPerSet)
{
    CCodeEvents events;
    events.Set(209);
    // IsSet only looks: the first Wait on 209 still succeeds after it, uses the event up, and
    // leaves nothing for the second.
    EXPECT_TRUE(events.IsSet(209));
    EXPECT_FALSE(events.IsSet(208));
    EXPECT_TRUE(events.Wait(209, 0));
    EXPECT_FALSE(events.Wait(209, 0));
    events.Set(209);
    events.Set(209);  // setting twice is still one wake-up
    EXPECT_TRUE(events.Wait(209, 10));
    EXPECT_FALSE(events.Wait(209, 10));
}

TEST(CodeEvents, ResetClearsOnlyItsCode)
{
    CCodeEvents events;
    events.Set(1);
    events.Set(46702);
    events.Reset(1);
    EXPECT_FALSE(events.Wait(1, 0));
    EXPECT_TRUE(events.Wait(46702, 0));
    events.Set(63);
    events.Set(64);
    events.ResetAll();
    EXPECT_FALSE(events.IsSet(63));
    EXPECT_FALSE(events.IsSet(64));
}

TEST(CodeEvents, CodesAboveTheTableHaveNoEvent)
{
    CCodeEvents events;
    // 46702 still has an event in the test above, so 46703 is the first code without one. Wait
    // must fail at once here, as sitting out its 1000 ms would break the 500 ms bound.
    for (unsigned code : {46703u, 46704u, 65535u}) {
        events.Set(code);
        EXPECT_FALSE(events.IsSet(code));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(events.Wait(code, 1000));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    }
}

TEST(CodeEvents, SetFromAnotherThreadWakesTheWaiterOfThatCodeOnly)
{
    CCodeEvents events;
    // Each thread adds its own weight, so the sum tells who woke: 1 or 10 after the first set, 11
    // after the second, 111 at the end.
    std::atomic<int> woken{0};
    std::atomic<long> ta{0}, tb{0}, tother{0};
    std::thread a([&] { ta = proc::ThisTask(); if (events.Wait(102, 10000)) woken += 1; });
    std::thread b([&] { tb = proc::ThisTask(); if (events.Wait(102, 10000)) woken += 10; });
    std::thread other([&] { tother = proc::ThisTask(); if (events.Wait(245, 10000)) woken += 100; });
    // All three wait before the set: it wakes a waiter rather than leaving the event set.
    EXPECT_TRUE(proc::TaskBlocks(ta));
    EXPECT_TRUE(proc::TaskBlocks(tb));
    EXPECT_TRUE(proc::TaskBlocks(tother));
    events.Set(102);
    EXPECT_TRUE(wire::Eventually([&] { return woken.load() != 0; }, 5s));
    // The other waiter of that code sleeps on: one set, one wake-up.
    EXPECT_TRUE(proc::TaskBlocks(woken.load() == 1 ? tb : ta));
    EXPECT_TRUE(woken.load() == 1 || woken.load() == 10) << woken.load();  // exactly one of a and b
    events.Set(102);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 11);
    // Only its own code's set ends the other wait.
    events.Set(245);
    other.join();
    EXPECT_EQ(woken.load(), 111);
}

TEST(CodeEvents, WaitRunsOutAfterItsBound)
{
    CCodeEvents events;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(events.Wait(77, 30));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 25ms);
    EXPECT_LT(waited, 2s);
}

} // namespace
