#include "arvenn/time_slice.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::drivers {

namespace {

// The policy stays as it is.
constexpr std::uint64_t keep_policy = 0x08;

}  // namespace

bool request_time_slice(std::chrono::microseconds slice) {
    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (nice == -1 && errno != 0) {
        return false;
    }
    SchedAttributes attributes {};
    attributes.size = sizeof attributes;
    // The policy stays whatever it is at the moment of the call, which the kernel reads and changes
    // at once: a real-time policy set meanwhile refuses these fair-class figures and stays.
    attributes.sched_flags = keep_policy;
    attributes.sched_nice = nice;
    attributes.sched_runtime = static_cast<std::uint64_t>(std::chrono::nanoseconds(slice).count());
    return syscall(SYS_sched_setattr, tid, &attributes, 0U) == 0;
}

}  // namespace ostrel::drivers
