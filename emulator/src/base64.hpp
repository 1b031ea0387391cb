#pragma once

// Standard Base64 (A-Z, a-z, 0-9, +, /, '=' fill), canonical form only when decoding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvenn::emulator::wire {

std::string base64_encode(const std::uint8_t* data, std::size_t length);
// Refuses text that is not a whole number of groups, holds other characters, has fill
// anywhere but at the end, or leaves non-zero bits in the last group.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace arvenn::emulator::wire
