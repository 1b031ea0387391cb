#pragma once
#include <pthread.h>

namespace ostrel::drivers {

// A mutex whose holder inherits the priority of a real-time thread that waits for it, so that a
// caller preempted inside a short critical section cannot hold the streaming thread back.
class PriorityInheritanceMutex {
public:
    PriorityInheritanceMutex();
    ~PriorityInheritanceMutex();

    PriorityInheritanceMutex(const PriorityInheritanceMutex&) = delete;
    PriorityInheritanceMutex& operator=(const PriorityInheritanceMutex&) = delete;

    void lock();
    void unlock();
    bool try_lock();

private:
    pthread_mutex_t mutex;
};

}  // namespace ostrel::drivers
