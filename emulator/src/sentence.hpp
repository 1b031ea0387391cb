#pragma once

// The checksummed sentence that wraps safety and configuration commands:
// 0x10 0x02, Base64 of {uint16 0, uint16 code, payload, uint32 CRC-32 of what precedes}, 0x10 0x03.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace arvenn::emulator::wire {

// The inner payload when the text is a well-formed sentence of `code` with exactly
// `payload_size` payload bytes; nothing otherwise.
std::optional<std::vector<std::uint8_t>> open_sentence(std::uint16_t code, const std::uint8_t* text,
                                                       std::size_t size, std::size_t payload_size);

// The sentence text for a payload (used by the emulator's own tests of the checker).
std::vector<std::uint8_t> make_sentence(std::uint16_t code, const std::uint8_t* payload,
                                        std::size_t size);

}  // namespace arvenn::emulator::wire
