/*
 * Moves a thread to the highest FIFO priority, but only after the kernel's marker file has been
 * read as 1. The overloads without a path forward the standard one, so both routes share the same
 * check.
 */
#include "driver/realtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <fstream>
#include <iostream>

namespace ostrel::drivers {

namespace {

const char* policy_name(int policy) {
    switch (policy) {
    case SCHED_FIFO: return "SCHED_FIFO";
    case SCHED_RR: return "SCHED_RR";
    case SCHED_OTHER: return "SCHED_OTHER";
    default: return "UNKNOWN";
    }
}

}  // namespace

bool is_realtime_kernel(const std::string& path) {
    std::ifstream file {path};
    if (!file.is_open()) {
        return false;
    }
    int value = 0;
    // An empty or non-numeric file fails the extraction and counts as 0; a file holding 2 also
    // gives false.
    if (!(file >> value)) {
        value = 0;
    }
    return value == 1;
}

bool is_realtime_kernel() { return is_realtime_kernel(realtime_kernel_file); }

bool set_thread_priority(std::thread& thread) { return set_thread_priority(thread, realtime_kernel_file); }

bool set_thread_priority(std::thread& thread, const std::string& realtime_file) {
    if (!is_realtime_kernel(realtime_file)) {
        return false;
    }
    sched_param param {};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param) != 0) {
        return false;
    }
    int policy = 0;
    // Read back from the system, so the line reports what is in force. If this fails only the line
    // is missing: the change is already made, and the result stays true.
    if (pthread_getschedparam(thread.native_handle(), &policy, &param) == 0) {
        std::cout << "Thread policy: " << policy_name(policy) << ", priority: " << param.sched_priority << std::endl;
    }
    return true;
}

}  // namespace ostrel::drivers
