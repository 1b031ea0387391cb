#pragma once
#include <chrono>

namespace ostrel::drivers {

// Sleeps for the whole duration, going on with the time that remains when a signal interrupts.
void sleep_resuming(std::chrono::nanoseconds duration);

// Sleeps until the steady clock reaches the deadline, also across interrupting signals.
void sleep_until_resuming(std::chrono::steady_clock::time_point deadline);

}  // namespace ostrel::drivers
