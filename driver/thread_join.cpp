/*
 * Scoped objects swap a join wrapper into a per-thread slot, which join_thread consults.
 */
#include "driver/thread_join.hpp"

#include <utility>

namespace ostrel::drivers {

namespace {
thread_local JoinWrapper installed;
}

ScopedJoinWrapper::ScopedJoinWrapper(JoinWrapper wrapper) : previous {std::exchange(installed, std::move(wrapper))} {}

// Must run on the constructing thread, because the slot is per thread.
ScopedJoinWrapper::~ScopedJoinWrapper() { installed = std::move(previous); }

void join_thread(std::thread& thread) {
    if (installed) {
        installed([&thread] { thread.join(); });
    } else {
        thread.join();
    }
}

}  // namespace ostrel::drivers
