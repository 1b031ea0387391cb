#pragma once
#include <chrono>
#include <cstdint>

namespace ostrel::drivers {

// The kernel's sched_attr (sched_setattr(2)); the C library of this platform does not declare it,
// and the kernel's own header clashes with the C library's sched_param.
struct SchedAttributes {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
    std::uint32_t sched_util_min;
    std::uint32_t sched_util_max;
};

// Asks the scheduler to run the calling thread, while it is not a real-time thread, in slices of
// `slice`: a thread that wakes with a slice shorter than the running one's takes the CPU at once
// instead of waiting out the running thread's slice, a few ms on a busy machine. A real-time policy
// (set before or after) is kept. Kernels without custom slices ignore it; false when refused.
bool request_time_slice(std::chrono::microseconds slice);

}  // namespace ostrel::drivers
