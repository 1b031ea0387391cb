#pragma once

// The command channel's handshake (code 1001): 161 bytes, byte 0 = 4, and at bytes 33 to 56
// the Base64 of the client's port as decimal text, SEED-encrypted under a key made of the
// client's address text.

#include <cstddef>
#include <cstdint>
#include <string>

namespace arvenn::emulator::wire {

inline constexpr std::size_t kHandshakeSize = 161;

// The 24 characters that a client at that address and port must send.
std::string handshake_text(const std::string& peer_address, std::uint16_t peer_port);

// Whether the payload is the handshake of that client, every padding byte zero.
bool handshake_valid(const std::uint8_t* payload, std::size_t size,
                     const std::string& peer_address, std::uint16_t peer_port);

}  // namespace arvenn::emulator::wire
