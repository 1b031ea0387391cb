/*
 * Wraps one pthread mutex set up for priority inheritance. The public constructors both delegate
 * to the one taking a pthread type, so the plain and recursive kinds differ only in that attribute
 * and share the same locking calls.
 */
#include "driver/pi_mutex.hpp"

#include <system_error>

namespace ostrel::drivers {

PriorityInheritanceMutex::PriorityInheritanceMutex() : PriorityInheritanceMutex(PTHREAD_MUTEX_DEFAULT) {}

PriorityInheritanceMutex::PriorityInheritanceMutex(int type) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, type);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    const int error = pthread_mutex_init(&mutex, &attributes);
    // The attributes are needed only for initialisation, so they are released before the check, on
    // success and failure alike.
    pthread_mutexattr_destroy(&attributes);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_mutex_init");
    }
}

PriorityInheritanceMutex::~PriorityInheritanceMutex() { pthread_mutex_destroy(&mutex); }

void PriorityInheritanceMutex::lock() {
    const int error = pthread_mutex_lock(&mutex);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_mutex_lock");
    }
}

void PriorityInheritanceMutex::unlock() { pthread_mutex_unlock(&mutex); }

// A refusal of any kind, a mutex already held included, gives false and never throws.
bool PriorityInheritanceMutex::try_lock() { return pthread_mutex_trylock(&mutex) == 0; }

RecursivePriorityInheritanceMutex::RecursivePriorityInheritanceMutex()
    : PriorityInheritanceMutex(PTHREAD_MUTEX_RECURSIVE) {}

}  // namespace ostrel::drivers
