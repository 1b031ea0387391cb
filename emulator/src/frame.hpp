#pragma once

// The 8-byte packet header of both channels and the framing of outgoing messages.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace arvenn::emulator::wire {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxPacket = 4096;
inline constexpr std::size_t kMaxPayload = kMaxPacket - kHeaderSize;

struct Header {
    std::uint16_t length = 0;  // header included
    std::uint8_t count = 0;
    std::uint8_t index = 0;
    std::uint8_t connection_id = 0;
    std::uint16_t code = 0;
    std::uint8_t reserved = 0;
};

Header read_header(const std::uint8_t* p);  // p holds at least kHeaderSize bytes

// A declared length that cannot be a packet: the stream cannot be followed past it.
inline bool length_valid(std::uint16_t length) {
    return length >= kHeaderSize && length <= kMaxPacket;
}

// Appends the packets of one message: ceil-free count (length / 4088 + 1), as the client does.
void append_message(std::vector<std::uint8_t>& out, std::uint16_t code, std::uint8_t connection_id,
                    const std::uint8_t* data, std::size_t length);

}  // namespace arvenn::emulator::wire
