#pragma once
#include <string>
#include <thread>

namespace ostrel::drivers {

// The file through which a real-time (PREEMPT_RT) kernel declares itself.
inline constexpr const char* realtime_kernel_file = "/sys/kernel/realtime";

// Whether the running kernel is a real-time kernel: true exactly when "/sys/kernel/realtime"
// opens and holds the number 1. A missing or unreadable file gives false. Reads one small file;
// any thread.
bool is_realtime_kernel();

// Raises a started thread to SCHED_FIFO at the highest FIFO priority; true when that was done.
// False at once, without trying, when is_realtime_kernel() is false; false when the system
// refuses the change (no CAP_SYS_NICE or RLIMIT_RTPRIO), the thread keeping its scheduling.
// On success writes "Thread policy: <policy>, priority: <n>" to standard output. Does not block;
// any thread may call it for any joinable thread.
bool set_thread_priority(std::thread& thread);

// The same two, reading the given file in place of "/sys/kernel/realtime" (for tests).
bool is_realtime_kernel(const std::string& path);
bool set_thread_priority(std::thread& thread, const std::string& realtime_file);

}  // namespace ostrel::drivers
