#pragma once

#include <pthread.h>

#include <system_error>

namespace ArvennLink {

// A mutex whose holder inherits the priority of a real-time thread waiting for it, for what the
// streaming thread shares with the client's other threads. Held only to copy a few values.
class CPriorityInheritanceMutex {
public:
    CPriorityInheritanceMutex() {
        pthread_mutexattr_t attributes;
        int error = pthread_mutexattr_init(&attributes);
        if (error == 0) {
            // A mutex that does not inherit would be an inversion waiting to happen: refused.
            error = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
            if (error == 0) error = pthread_mutex_init(&m_mutex, &attributes);
            pthread_mutexattr_destroy(&attributes);
        }
        if (error != 0) throw std::system_error(error, std::generic_category(), "priority-inheriting mutex");
    }
    ~CPriorityInheritanceMutex() { pthread_mutex_destroy(&m_mutex); }
    CPriorityInheritanceMutex(const CPriorityInheritanceMutex&) = delete;
    CPriorityInheritanceMutex& operator=(const CPriorityInheritanceMutex&) = delete;

    void lock() {
        const int error = pthread_mutex_lock(&m_mutex);
        if (error != 0) throw std::system_error(error, std::generic_category(), "priority-inheriting mutex lock");
    }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

}  // namespace ArvennLink
