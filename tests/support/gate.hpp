#pragma once
// A one-way gate between threads: opened once, waited on with a bound. For tests that hold a
// thread at a probe point until another has reached its own.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pelorn_test {

class Gate {
public:
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

    // True once opened; false when the time ran out first.
    bool WaitFor(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return opened_.wait_for(lock, limit, [this] { return open_; });
    }

    bool IsOpen() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

} // namespace pelorn_test
