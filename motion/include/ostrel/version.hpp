#pragma once
#include <cstdint>
#include <string>

namespace ostrel {

struct VersionNumber {
    uint64_t major {0}, minor {0}, patch {0};
    std::string to_string() const;
};

// The library's own version; writable so that a test can present an older library.
extern VersionNumber version_number;

}  // namespace ostrel
