/*
 * Builds the exception text from tag and message, and keeps both separately.
 */
#include "ostrel/error.hpp"

namespace ostrel {

OstrelError::OstrelError(const std::string& tag_, const std::string& message_)
    : std::runtime_error("\n[ostrel.exception." + tag_ + "]\n\t" + message_ + "\n"), tag(tag_), message(message_) {}

}  // namespace ostrel
