#pragma once
#include <pthread.h>

namespace ostrel::drivers {

// A mutex whose holder inherits the priority of a real-time thread that waits for it, so that a
// caller preempted inside a short critical section cannot hold the streaming thread back. The
// streaming thread shares only such mutexes with other threads, and they hold them only to copy a
// few values: never to allocate, to fulfil a promise or to wait.
class PriorityInheritanceMutex {
public:
    PriorityInheritanceMutex();
    ~PriorityInheritanceMutex();

    PriorityInheritanceMutex(const PriorityInheritanceMutex&) = delete;
    PriorityInheritanceMutex& operator=(const PriorityInheritanceMutex&) = delete;

    // Blocks until the calling thread holds it; throws std::system_error where the system refuses.
    void lock();
    // Only by its holder.
    void unlock();
    // Never blocks: true when the calling thread now holds it.
    bool try_lock();

protected:
    explicit PriorityInheritanceMutex(int type);

private:
    pthread_mutex_t mutex;
};

// The same, which its holder may lock again.
class RecursivePriorityInheritanceMutex : public PriorityInheritanceMutex {
public:
    RecursivePriorityInheritanceMutex();
};

}  // namespace ostrel::drivers
