/*
 * Defines the library's version constant and renders it as dotted text, "1.4.0".
 */
#include "ostrel/version.hpp"

namespace ostrel {

VersionNumber version_number {1, 4, 0};

std::string VersionNumber::to_string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace ostrel
