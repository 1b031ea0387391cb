// The streaming thread asks for a short slice when it runs without a real-time policy; the request
// must never take a real-time policy away, whichever comes first.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "arvenn/time_slice.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel::drivers::request_time_slice;

using Attributes = ostrel::drivers::SchedAttributes;

Attributes own_attributes() {
    Attributes a {};
    a.size = sizeof a;
    EXPECT_EQ(syscall(SYS_sched_getattr, 0, &a, sizeof a, 0U), 0);
    return a;
}

bool become_fifo(int priority) {
    const sched_param parameter {priority};
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter) == 0;
}

// Runs `body` on a thread of its own, so that the test's own thread keeps its policy.
template <typename Body>
void on_a_thread(Body body) {
    std::thread thread(body);
    thread.join();
}

TEST(TimeSlice, AFairThreadGetsTheSliceItAskedFor) {
    on_a_thread([] {
        // A nice value of the thread's own stays as it is (raised, which needs no privilege).
        const auto tid = static_cast<id_t>(syscall(SYS_gettid));
        const int nice = std::min(own_attributes().sched_nice + 3, 19);
        ASSERT_EQ(setpriority(PRIO_PROCESS, tid, nice), 0);
        const bool granted = request_time_slice(200us);
        const Attributes a = own_attributes();
        EXPECT_EQ(a.sched_nice, nice);
        EXPECT_EQ(a.sched_policy, static_cast<std::uint32_t>(SCHED_OTHER));
        if (!granted) {
            GTEST_SKIP() << "this kernel refuses custom slices";
        }
        EXPECT_EQ(a.sched_runtime, 200000U);
    });
}

TEST(TimeSlice, ARealTimePolicyStaysWhetherSetBeforeOrAfter) {
    on_a_thread([] {
        if (!become_fifo(3)) {
            GTEST_SKIP() << "SCHED_FIFO is refused here";
        }
        EXPECT_FALSE(request_time_slice(100us));
        Attributes a = own_attributes();
        EXPECT_EQ(a.sched_policy, static_cast<std::uint32_t>(SCHED_FIFO));
        EXPECT_EQ(a.sched_priority, 3U);
    });
    on_a_thread([] {
        request_time_slice(100us);
        if (!become_fifo(3)) {
            GTEST_SKIP() << "SCHED_FIFO is refused here";
        }
        const Attributes a = own_attributes();
        EXPECT_EQ(a.sched_policy, static_cast<std::uint32_t>(SCHED_FIFO));
        EXPECT_EQ(a.sched_priority, 3U);
    });
}

}  // namespace
