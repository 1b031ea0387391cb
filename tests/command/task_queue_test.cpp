#include "controller/task_queue.hpp"
#include "proc_figures.hpp"
#include "watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

struct Msg {
    int code = 0;
    char data[64] = {};
};

using Queue = ArvennLink::CTaskQueue<Msg, 400>;

// The default wait of 0 means no limit, so a Pop on an empty queue blocks until a Push or a Stop;
// single-threaded tests must not pop more than they pushed.
std::unique_ptr<Queue> started(double waitMs = 0.0)
{
    auto q = std::make_unique<Queue>();
    q->Start(true, waitMs);
    return q;
}

TEST(TaskQueue, KeepsOrderAcrossManyWraps)
{
    auto q = started();
    Msg out;
    int next = 0;
    // Five rounds of 300 send 1500 messages through 400 places, so storage is reused several times
    // while the queue never fills.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(q->Push(Msg{round * 300 + i, {}}));
        for (int i = 0; i < 300; ++i) {
            ASSERT_TRUE(q->Pop(out));
            EXPECT_EQ(out.code, next++);
        }
    }
    EXPECT_EQ(q->Count(), 0);
}

TEST(TaskQueue, FullQueueDropsTheNewcomerAndKeepsEveryWaitingMessage)
{
    auto q = started();
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(q->Push(Msg{i, {}}));
    EXPECT_FALSE(q->Push(Msg{9999, {}}));
    EXPECT_FALSE(q->Push(Msg{9998, {}}));
    EXPECT_EQ(q->Count(), 400);
    EXPECT_EQ(q->Dropped(), 2u);

    Msg out;
    for (int i = 0; i < 400; ++i) {
        ASSERT_TRUE(q->Pop(out));
        EXPECT_EQ(out.code, i);
    }
    EXPECT_EQ(q->Count(), 0);
    // Room again after draining.
    EXPECT_TRUE(q->Push(Msg{7, {}}));
    ASSERT_TRUE(q->Pop(out));
    EXPECT_EQ(out.code, 7);
}

TEST(TaskQueue, StopRefusesPushesAndTakesNothingButKeepsWaitingMessages)
{
    auto q = started();
    ASSERT_TRUE(q->Push(Msg{1, {}}));
    ASSERT_TRUE(q->Push(Msg{2, {}}));
    q->Stop();
    EXPECT_TRUE(q->IsStopped());
    EXPECT_FALSE(q->Push(Msg{3, {}}));
    Msg out;
    EXPECT_FALSE(q->Pop(out));
    EXPECT_EQ(q->Count(), 2);
    EXPECT_EQ(q->Dropped(), 0u);  // refused while stopped is not a full-queue drop

    // Starting again does not clear the queue: the two messages from before the stop come out in
    // their old order.
    q->Start(true, 0.0);
    ASSERT_TRUE(q->Pop(out));
    EXPECT_EQ(out.code, 1);
    ASSERT_TRUE(q->Pop(out));
    EXPECT_EQ(out.code, 2);
}

TEST(TaskQueue, StopWakesABlockedPop)
{
    auto q = started(0.0);  // no limit: only the stop can end this wait
    bool taken = true;
    std::atomic<long> tid{0};
    std::thread consumer([&] {
        Msg out;
        tid = proc::ThisTask();
        taken = q->Pop(out);
    });
    // Nothing but the empty queue can hold the consumer asleep: it waits in Pop.
    EXPECT_TRUE(proc::TaskBlocks(tid)) << "the consumer never waited";
    auto t0 = std::chrono::steady_clock::now();
    {
        pelorn_test::Watchdog watchdog("a stopped queue's blocked Pop", std::chrono::seconds(10));
        q->Stop();
        consumer.join();
    }
    EXPECT_FALSE(taken);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(TaskQueue, PushWakesABlockedPop)
{
    auto q = started(0.0);
    int code = 0;
    std::atomic<long> tid{0};
    std::thread consumer([&] {
        Msg out;
        tid = proc::ThisTask();
        if (q->Pop(out))
            code = out.code;
    });
    EXPECT_TRUE(proc::TaskBlocks(tid)) << "the consumer never waited";
    {
        pelorn_test::Watchdog watchdog("a blocked Pop after a push", std::chrono::seconds(10));
        EXPECT_TRUE(q->Push(Msg{42, {}}));
        consumer.join();
    }
    EXPECT_EQ(code, 42);
}

TEST(TaskQueue, BoundedWaitAndNonBlockingModeReturnEmptyHanded)
{
    auto q = started(30.0);
    Msg out;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(q->Pop(out));
    auto waited = std::chrono::steady_clock::now() - t0;
    // Slightly under the 30 ms asked for, which leaves room for timer granularity.
    EXPECT_GE(waited, std::chrono::milliseconds(25));
    EXPECT_LT(waited, std::chrono::seconds(2));

    q->Start(false, 0.0);
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(q->Pop(out));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(TaskQueue, ProducerAndConsumerThreadsLoseNothing)
{
    auto q = started(0.0);
    constexpr int kTotal = 20000;
    long sum = 0;
    int received = 0;
    std::thread consumer([&] {
        Msg out;
        // The count is tested first: another Pop after the last message would block for good, and
        // join with it.
        while (received < kTotal && q->Pop(out)) {
            sum += out.code;
            ++received;
        }
    });
    int pushed = 0;
    // The number advances only when Push accepts it, so a refused message is retried and the order
    // has no gaps.
    while (pushed < kTotal) {
        if (q->Push(Msg{pushed, {}}))
            ++pushed;
        else
            std::this_thread::yield();  // full: try again, as a producer that waits would
    }
    consumer.join();
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(sum, static_cast<long>(kTotal) * (kTotal - 1) / 2);
}

} // namespace
