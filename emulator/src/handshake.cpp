/*
 * Computes the text a client must present from its address and port, and checks a received
 * handshake by building that text again and comparing, so nothing is ever decrypted.
 */
#include "handshake.hpp"

#include <algorithm>
#include <cstring>

#include "base64.hpp"
#include "controller/seed.hpp"

namespace arvenn::emulator::wire {

std::string handshake_text(const std::string& peer_address, std::uint16_t peer_port) {
    unsigned char key[16] = {};
    // Shorter address text leaves zeros at the end of the key; longer text would be cut here, so
    // handshake_valid turns it away first.
    std::memcpy(key, peer_address.data(), std::min<std::size_t>(peer_address.size(), 16));
    std::uint32_t subkeys[32];
    SEED_KeySchedKey(subkeys, key);
    unsigned char block[16] = {};
    const std::string port = std::to_string(peer_port);
    std::memcpy(block, port.data(), port.size());
    SEED_Encrypt(block, subkeys);
    return base64_encode(block, 16);
}

bool handshake_valid(const std::uint8_t* payload, std::size_t size,
                     const std::string& peer_address, std::uint16_t peer_port) {
    // An address text beyond 16 characters cannot be the key of any handshake.
    if (size != kHandshakeSize || payload[0] != 4 || peer_address.size() > 16) return false;
    for (std::size_t i = 1; i < kHandshakeSize; ++i)
        if ((i < 33 || i > 56) && payload[i] != 0) return false;
    const std::string expected = handshake_text(peer_address, peer_port);
    // A 16-byte block encodes to 24 Base64 characters, padding included, which fill bytes 33 to 56
    // exactly.
    return expected.size() == 24 && std::memcmp(payload + 33, expected.data(), 24) == 0;
}

}  // namespace arvenn::emulator::wire
