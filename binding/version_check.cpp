/*
 * Tests for a version prefix that no further digit extends.
 */
#include "binding/version_check.hpp"

#include <cstring>

namespace pelorn::binding {

bool python_version_matches(const char* compiled, const char* runtime) {
    const std::size_t length = std::strlen(compiled);
    if (std::strncmp(runtime, compiled, length) != 0) {
        return false;
    }
    // The prefix matched, so this index is at most that of runtime's terminating zero.
    const char next = runtime[length];
    return next < '0' || next > '9';
}

}  // namespace pelorn::binding
