#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ArvennLink {

// The message queue between a channel's receive thread and its dispatch thread.
//
// A ring of Capacity + 1 slots; both indexes advance before use, so slot 0 is first used after
// one wrap. At most Capacity messages wait. The count, guarded by one mutex together with the
// indexes, is the only wake condition: a wake-up can never drift from the messages actually
// waiting, which a counting semaphore beside the count could after a stop.
//
// A full queue drops the arriving message (never a waiting one) and counts it in Dropped().
//
// Slots live inside the object (Capacity + 1 messages), so a queue is always created on the
// heap as part of its handler; the constructor does not touch the slots, so their pages are
// only committed as the ring first passes over them.
template <class T, int Capacity>
class CTaskQueue {
    static_assert(Capacity > 0, "a queue holds at least one message");

public:
    CTaskQueue() {}
    virtual ~CTaskQueue() {}
    CTaskQueue(const CTaskQueue&) = delete;
    CTaskQueue& operator=(const CTaskQueue&) = delete;

    static constexpr int kCapacity = Capacity;
    static constexpr int kSlots = Capacity + 1;

    // Receive side: copies the message into the next slot. False (nothing queued) while the
    // stop flag is set or when Capacity messages already wait.
    bool Push(const T& message)
    {
        return PushWith([&message](T& slot) { slot = message; });
    }

    // As Push, with the slot written in place by fill(T&) under the queue's lock, so that a
    // message is copied once. fill must only write the slot.
    template <class Fill>
    bool PushWith(Fill&& fill)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_.load(std::memory_order_relaxed))
                return false;
            if (count_ >= Capacity) {
                ++dropped_;
                return false;
            }
            write_ = (write_ + 1) % kSlots;
            fill(slots_[write_]);
            ++count_;
        }
        ready_.notify_one();
        return true;
    }

    // Dispatch side: takes the oldest message into out. With the use-semaphore flag set it
    // waits for a message (without limit when the wait time is 0, else up to the wait time in
    // milliseconds); without it, it does not wait. False when nothing was taken: the queue was
    // empty, the wait ran out, or the stop flag is set (then nothing is taken at all).
    bool Pop(T& out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto ready = [this] { return stop_.load(std::memory_order_relaxed) || count_ > 0; };
        if (useSemaphore_) {
            if (waitTime_ <= 0.0) {
                ready_.wait(lock, ready);
            } else {
                auto span = std::chrono::duration<double, std::milli>(waitTime_);
                ready_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(span),
                                ready);
            }
        }
        if (stop_.load(std::memory_order_relaxed) || count_ == 0)
            return false;
        read_ = (read_ + 1) % kSlots;
        out = slots_[read_];
        --count_;
        return true;
    }

    // Clears the stop flag and sets how Pop waits. Messages that waited through a stop are
    // taken again from here on.
    void Start(bool useSemaphore, double waitTimeMs)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            useSemaphore_ = useSemaphore;
            waitTime_ = waitTimeMs;
            stop_.store(false);
        }
        ready_.notify_all();
    }

    // Sets the stop flag and wakes a waiting Pop, which then takes nothing. Messages waiting
    // stay queued.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_.store(true);
        }
        ready_.notify_all();
    }

    bool IsStopped() const { return stop_.load(); }

    // Drops every waiting message, for a channel whose connection has ended: what it sent
    // must not reach the next one. Returns how many were dropped.
    int Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int dropped = count_;
        read_ = write_;
        count_ = 0;
        return dropped;
    }

    int Count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

    // Messages refused because the queue was full.
    std::uint64_t Dropped() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

private:
    T slots_[kSlots];
    int write_ = 0;
    int read_ = 0;
    int count_ = 0;
    std::atomic<bool> stop_{false};
    bool useSemaphore_ = false;
    double waitTime_ = 0.0;
    std::uint64_t dropped_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
};

} // namespace ArvennLink
