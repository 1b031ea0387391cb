#pragma once
#include <string>
#include <thread>

namespace ostrel::drivers {

inline constexpr const char* realtime_kernel_file = "/sys/kernel/realtime";

// Whether the kernel declares itself real-time: the file opens and holds the number 1.
bool is_realtime_kernel(const std::string& path = realtime_kernel_file);

// Raises a started thread to SCHED_FIFO at the highest priority; false when the kernel is not
// real-time (nothing is tried then) or the change is refused. Prints the resulting policy on success.
bool set_thread_priority(std::thread& thread, const std::string& realtime_file = realtime_kernel_file);

}  // namespace ostrel::drivers
