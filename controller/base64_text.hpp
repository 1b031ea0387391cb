#pragma once

#include <cstddef>

namespace ArvennLink {

// Length of the standard Base64 text (with "=" fill) of n bytes.
constexpr std::size_t Base64Length(std::size_t n) { return 4 * ((n + 2) / 3); }

// Writes the standard Base64 text of data (alphabet A-Z a-z 0-9 + /, "=" fill, no line
// breaks) into out, followed by a zero byte. Returns the text length, or -1 when the text and
// its zero byte do not fit outSize (nothing is written then).
long EncodeBase64(const unsigned char* data, std::size_t length, char* out, std::size_t outSize);

} // namespace ArvennLink
