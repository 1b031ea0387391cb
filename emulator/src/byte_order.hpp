/*
 * Builds integers from single bytes by shifting, so the host's own byte order does not matter, and
 * passes floats through the 32-bit integer functions as bit patterns. Nothing here checks a
 * length: the caller must guarantee two or four accessible bytes.
 */
#pragma once

// Little-endian access to wire bytes, independent of alignment.

#include <cstdint>
#include <cstring>

namespace arvenn::emulator::wire {

inline std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline float get_f32(const std::uint8_t* p) {
    std::uint32_t bits = get_u32(p);
    float f;
    // Copies the bit pattern; a static_cast would convert the number instead.
    std::memcpy(&f, &bits, 4);
    return f;
}
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_f32(std::uint8_t* p, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_u32(p, bits);
}

}  // namespace arvenn::emulator::wire
