#pragma once
#include <cctype>
#include <cstddef>
#include <sstream>
#include <string>

namespace ostrel {

// The values in the stream's default notation with `precision` significant digits, separated by ", ".
template <class Container>
std::string join(const Container& values, std::size_t precision) {
    std::ostringstream stream;
    stream.precision(static_cast<int>(precision));
    const char* separator = "";
    for (const auto& value : values) {
        stream << separator << value;
        separator = ", ";
    }
    return stream.str();
}

namespace log {

// Environment settings are matched without regard to case, but otherwise exactly: no trimming.
inline bool equals_ignore_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace log
}  // namespace ostrel
