#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace ArvennLink {

// Waits at most `timeout` until `fd` has something to read, an error or a hang-up (a shutdown of
// the socket wakes it at once); true when it woke for one of those. A receive loop waits here on
// every pass: this makes no kernel object, where Poco's Socket::poll makes and closes an epoll set
// each time. Throws std::system_error when the system refuses the wait.
inline bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count())));
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    }
}

}  // namespace ArvennLink
