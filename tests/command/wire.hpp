/*
 * Builds raw packets byte by byte for tests, joins them, reads a code back, and polls for
 * conditions that another thread brings about.
 */
#pragma once

// Test-side packet building and waiting, written apart from the client's framing so that the
// two check each other.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace wire {

using Bytes = std::vector<unsigned char>;

inline Bytes Packet(std::uint16_t code, const Bytes& payload, std::uint8_t count = 1,
                    std::uint8_t index = 1, std::uint8_t id = 0)
{
    // The length field counts the 8-byte header: ten payload bytes give 18, stored low byte first
    // as 0x12, 0x00. Byte 7 stays zero.
    const std::size_t length = payload.size() + 8;
    Bytes p(length, 0);
    p[0] = static_cast<unsigned char>(length & 0xFF);
    p[1] = static_cast<unsigned char>(length >> 8);
    p[2] = count;
    p[3] = index;
    p[4] = id;
    p[5] = static_cast<unsigned char>(code & 0xFF);
    p[6] = static_cast<unsigned char>(code >> 8);
    std::copy(payload.begin(), payload.end(), p.begin() + 8);
    return p;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Needs at least seven bytes; it does not check the size.
inline std::uint16_t Code(const Bytes& packet) { return static_cast<std::uint16_t>(packet[5] | (packet[6] << 8)); }

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last try, so a condition met during the final sleep still counts.
    return pred();
}

} // namespace wire
