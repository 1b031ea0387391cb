#pragma once
#include <functional>
#include <thread>

namespace ostrel::drivers {

// Wraps the join by which a caller waits for one of a driver's own threads to stop. A caller
// that holds a lock such a thread may be waiting for (the Python interpreter lock, which an
// Action built from a Python callable takes on the streaming thread) releases it around join().
using JoinWrapper = std::function<void(const std::function<void()>& join)>;

// Installs a wrapper for the calling thread while it lives; the one it replaced comes back after.
class ScopedJoinWrapper {
public:
    explicit ScopedJoinWrapper(JoinWrapper wrapper);
    ~ScopedJoinWrapper();
    ScopedJoinWrapper(const ScopedJoinWrapper&) = delete;
    ScopedJoinWrapper& operator=(const ScopedJoinWrapper&) = delete;

private:
    JoinWrapper previous;
};

// Joins the thread, through the calling thread's wrapper when one is installed. Blocks until the
// thread has ended.
void join_thread(std::thread& thread);

}  // namespace ostrel::drivers
