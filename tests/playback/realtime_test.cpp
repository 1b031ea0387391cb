/*
 * Checks how the real-time flag is read from a file and what raising a thread's priority does as a
 * result. Each fixture test gets its own temporary directory and writes the flag there, then
 * passes the path in place of the system's file. An idle thread serves as the target, and its
 * scheduling policy is compared before and after the call.
 */
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/realtime.hpp"

namespace ostrel::drivers {
namespace {

class RealtimeFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and
        // pattern holds the real name afterwards.
        std::string pattern = ::testing::TempDir() + "pelorn-realtime-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory = pattern;
    }
    // The file goes first because rmdir removes only empty directories.
    void TearDown() override {
        ::unlink(path().c_str());
        ::rmdir(directory.c_str());
    }

    std::string path() const { return directory + "/realtime"; }
    void write(const std::string& contents) const { std::ofstream {path(), std::ios::trunc} << contents; }

    std::string directory;
};

// A started thread that idles until the test lets it go.
struct IdleThread {
    // Members are initialised in declaration order, and the thread's initialiser takes the future
    // from this promise, so release must stay above thread.
    std::promise<void> release;
    std::thread thread;
    IdleThread() : thread {[future = release.get_future()] { future.wait(); }} {}
    ~IdleThread() {
        // Without the release first, join would wait forever on the idling thread.
        release.set_value();
        thread.join();
    }
    int policy() {
        int policy = -1;
        sched_param param {};
        pthread_getschedparam(thread.native_handle(), &policy, &param);
        return policy;
    }
};

TEST_F(RealtimeFile, OnlyTheNumberOneMeansRealtime) {
    // Leading blanks are skipped and reading stops at the first character that isn't a digit, so
    // "1abc" and "01" count as 1. A number too large to hold counts as no number.
    const std::vector<std::pair<std::string, bool>> cases {
        {"1\n", true}, {"1", true}, {"  \n 1", true}, {"1abc", true}, {"1 0", true},
        {"0\n", false}, {"2\n", false}, {"", false}, {"yes", false}, {"-1", false}, {"01", true},
        {"99999999999999999999", false},
    };
    for (const auto& [contents, expected] : cases) {
        write(contents);
        EXPECT_EQ(is_realtime_kernel(path()), expected) << "contents: '" << contents << "'";
    }
    EXPECT_FALSE(is_realtime_kernel(directory + "/missing"));
}

TEST_F(RealtimeFile, NotRealtimeKernelLeavesTheThreadAloneSilently) {
    for (const auto* contents : {"0\n", ""}) {
        write(contents);
        IdleThread idle;
        const int before = idle.policy();
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(set_thread_priority(idle.thread, path()));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(idle.policy(), before);
    }
    IdleThread idle;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(set_thread_priority(idle.thread, directory + "/missing"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(RealtimeFile, RealtimeKernelRaisesToFifoWhenPermitted) {
    write("1\n");
    // Whether this process may use SCHED_FIFO decides which outcome is right.
    bool permitted = false;
    {
        // The trial uses a thread of its own, so that a successful change doesn't alter the policy
        // of the thread under test.
        IdleThread probe;
        sched_param param {};
        param.sched_priority = sched_get_priority_max(SCHED_FIFO);
        permitted = pthread_setschedparam(probe.thread.native_handle(), SCHED_FIFO, &param) == 0;
    }

    IdleThread idle;
    const int before = idle.policy();
    ::testing::internal::CaptureStdout();
    const bool raised = set_thread_priority(idle.thread, path());
    const auto printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(raised, permitted);
    if (permitted) {
        EXPECT_EQ(printed, "Thread policy: SCHED_FIFO, priority: " + std::to_string(sched_get_priority_max(SCHED_FIFO)) + "\n");
        EXPECT_EQ(idle.policy(), SCHED_FIFO);
    } else {
        EXPECT_EQ(printed, "");
        EXPECT_EQ(idle.policy(), before);
    }
}

}  // namespace
}  // namespace ostrel::drivers
