#pragma once

#include <cstddef>
#include <string>

namespace ArvennLink {

// The Base64 text of one 16-byte block.
constexpr std::size_t kHandshakeTextLength = 24;

// What the handshake carries: the port as decimal text, zero-filled to one block, encrypted with
// SEED under the address text zero-filled to the 16-byte key, then Base64. The key material
// lives only during the call. False, with nothing written, for an address that is empty or does
// not fit the key.
bool HandshakeText(const std::string& address, unsigned int port, char (&text)[kHandshakeTextLength + 1]);

} // namespace ArvennLink
