/*
 * Checks that the two mutex classes turn refused attributes into a std::system_error that carries
 * the error number and names the failing call, and that they lock properly otherwise. The test
 * binary defines pthread_mutexattr_setprotocol itself. That function reads one process-wide
 * atomic, which a scoped guard sets and clears; at zero the call goes on to the system.
 */
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include "driver/pi_mutex.hpp"

namespace {

std::atomic<int> refused_protocol {0};

}  // namespace

// Stands in for the system's call, so that a test can have it refused as a system without
// priority inheritance would.
extern "C" int pthread_mutexattr_setprotocol(pthread_mutexattr_t* attributes, int protocol) {
    if (const int error = refused_protocol.load()) {
        return error;
    }
    using Call = int (*)(pthread_mutexattr_t*, int);
    // RTLD_NEXT searches the objects loaded after this one, so it finds the system's function; a
    // plain lookup could find this one, which would then call itself without end.
    static const Call system_call = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "pthread_mutexattr_setprotocol"));
    return system_call(attributes, protocol);
}

namespace {

using ostrel::drivers::PriorityInheritanceMutex;
using ostrel::drivers::RecursivePriorityInheritanceMutex;

struct MutexOfType : PriorityInheritanceMutex {
    explicit MutexOfType(int type) : PriorityInheritanceMutex(type) {}
};

// The destructor restores zero even when an ASSERT or exception leaves the scope early, so later
// tests reach the real call.
struct RefusedProtocol {
    explicit RefusedProtocol(int error) { refused_protocol.store(error); }
    ~RefusedProtocol() { refused_protocol.store(0); }
};

// The error and the call a construction failed with.
std::pair<int, std::string> refusal(void (*construct)()) {
    try {
        construct();
    } catch (const std::system_error& error) {
        return {error.code().value(), error.what()};
    }
    return {0, ""};
}

TEST(PriorityInheritanceMutex, RefusedAttributesRefuseTheMutex) {
    const auto type = refusal([] { MutexOfType mutex(-1); });
    EXPECT_EQ(type.first, EINVAL);
    EXPECT_NE(type.second.find("pthread_mutexattr_settype"), std::string::npos) << type.second;

    RefusedProtocol refused(ENOTSUP);
    const auto plain = refusal([] { PriorityInheritanceMutex mutex; });
    EXPECT_EQ(plain.first, ENOTSUP);
    EXPECT_NE(plain.second.find("pthread_mutexattr_setprotocol"), std::string::npos) << plain.second;
    EXPECT_EQ(refusal([] { RecursivePriorityInheritanceMutex mutex; }).first, ENOTSUP);
}

TEST(PriorityInheritanceMutex, AcceptedAttributesGiveAWorkingMutex) {
    PriorityInheritanceMutex plain;
    plain.lock();
    EXPECT_FALSE(plain.try_lock());
    plain.unlock();
    RecursivePriorityInheritanceMutex recursive;
    recursive.lock();
    // A second lock by the same thread raises the count to two, hence the two unlocks.
    EXPECT_TRUE(recursive.try_lock());
    recursive.unlock();
    recursive.unlock();
}

}  // namespace
