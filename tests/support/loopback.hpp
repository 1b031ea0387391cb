#pragma once
// Loopback addresses for tests. Every address a test listens or connects on is
// 127.<run>.<file>.<host>: <file> and <host> are the test's own (unique within the suite), <run> is
// this run's, so that two suites on one machine never share an address. scripts/test chooses
// <run> and passes it in PELORN_TEST_NET; without it the process id draws one.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace pelorn_test {

inline int loopback_run()
{
    static const int run = [] {
        if (const char* text = std::getenv("PELORN_TEST_NET")) {
            char* end = nullptr;
            const long value = std::strtol(text, &end, 10);
            if (end != text && *end == '\0' && value >= 1 && value <= 254)
                return static_cast<int>(value);
            throw std::invalid_argument("PELORN_TEST_NET must be a number from 1 to 254");
        }
        return 1 + static_cast<int>(getpid() % 254);
    }();
    return run;
}

inline std::string loopback(int file, int host)
{
    if (file < 0 || file > 255 || host < 0 || host > 255)
        throw std::invalid_argument("loopback address out of range");
    return "127." + std::to_string(loopback_run()) + "." + std::to_string(file) + "." +
           std::to_string(host);
}

} // namespace pelorn_test
