/*
 * Builds pthread mutexes that use priority inheritance; both public constructors end in the one
 * taking a type, where a failed pthread call, as in lock(), becomes a std::system_error.
 */
#include "driver/pi_mutex.hpp"

#include <system_error>

namespace ostrel::drivers {

PriorityInheritanceMutex::PriorityInheritanceMutex() : PriorityInheritanceMutex(PTHREAD_MUTEX_DEFAULT) {}

namespace {

// Pthread calls return their error number instead of setting errno, so it is passed straight in.
void check(int error, const char* call) {
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), call);
    }
}

}  // namespace

PriorityInheritanceMutex::PriorityInheritanceMutex(int type) {
    pthread_mutexattr_t attributes;
    check(pthread_mutexattr_init(&attributes), "pthread_mutexattr_init");
    // A refused attribute would give a mutex of another type, or one whose holder inherits nothing.
    int error = pthread_mutexattr_settype(&attributes, type);
    const char* call = "pthread_mutexattr_settype";
    // Each step runs only if the last succeeded, so `error` and `call` describe the first failure.
    if (error == 0) {
        error = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
        call = "pthread_mutexattr_setprotocol";
    }
    if (error == 0) {
        error = pthread_mutex_init(&mutex, &attributes);
        call = "pthread_mutex_init";
    }
    // Comes before the check, whose throw would skip it; an initialised mutex no longer needs its
    // attributes.
    pthread_mutexattr_destroy(&attributes);
    check(error, call);
}

PriorityInheritanceMutex::~PriorityInheritanceMutex() { pthread_mutex_destroy(&mutex); }

void PriorityInheritanceMutex::lock() {
    check(pthread_mutex_lock(&mutex), "pthread_mutex_lock");
}

void PriorityInheritanceMutex::unlock() { pthread_mutex_unlock(&mutex); }

// EBUSY and every other error alike give false.
bool PriorityInheritanceMutex::try_lock() { return pthread_mutex_trylock(&mutex) == 0; }

RecursivePriorityInheritanceMutex::RecursivePriorityInheritanceMutex()
    : PriorityInheritanceMutex(PTHREAD_MUTEX_RECURSIVE) {}

}  // namespace ostrel::drivers
