#pragma once
#include <chrono>

namespace ostrel::drivers {

// Asks the scheduler to run the calling thread, while it is not a real-time thread, in slices of
// `slice`: a thread that wakes with a slice shorter than the running one's takes the CPU at once
// instead of waiting out the running thread's slice, a few ms on a busy machine. A real-time policy
// (set before or after) is kept. Kernels without custom slices ignore it; false when refused.
bool request_time_slice(std::chrono::microseconds slice);

}  // namespace ostrel::drivers
