#pragma once

#include <string_view>

namespace ArvennLink {

// Writes one line of the transport's own words to standard output: the text, a newline, a flush.
// Lines of different threads never interleave.
void PrintLine(std::string_view text);

// Inside a catch block: prints the exception in flight as the transports report failures: a
// Poco::Exception by its display text, another std::exception by what(), anything else as
// "Unknown Exception\n" (so an empty line follows).
void PrintCurrentException();

}  // namespace ArvennLink
