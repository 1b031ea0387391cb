#include "arvenn/resumed_sleep.hpp"

#include <cerrno>
#include <ctime>

namespace ostrel::drivers {

namespace {

timespec to_timespec(std::chrono::nanoseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    return timespec {static_cast<time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
}

}  // namespace

void sleep_resuming(std::chrono::nanoseconds duration) {
    if (duration.count() <= 0) {
        return;
    }
    timespec remaining = to_timespec(duration);
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

void sleep_until_resuming(std::chrono::steady_clock::time_point deadline) {
    // The steady clock is CLOCK_MONOTONIC; an absolute wake-up keeps the schedule free of the
    // drift that reading the clock and then sleeping relatively would add.
    static_assert(std::chrono::steady_clock::is_steady);
    const timespec wake = to_timespec(deadline.time_since_epoch());
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
}

}  // namespace ostrel::drivers
