#pragma once
#include <stdexcept>
#include <string>

namespace ostrel {

// The one exception of the motion library and of the drivers built on it.
class OstrelError : public std::runtime_error {
public:
    OstrelError(const std::string& tag, const std::string& message);

    std::string tag;
    std::string message;
};

namespace utils {

struct ReturnCode {
    int code;
    std::string message;
};

}  // namespace utils
}  // namespace ostrel
