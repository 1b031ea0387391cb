#pragma once

#include <cstdint>

extern "C" {

// Reflected CRC-32 (polynomial 0xEDB88320); entries are 64-bit with the upper half zero.
extern const std::uint64_t Crc32Table[256];

// CRC-32 as in IEEE 802.3 and zlib. The low 32 bits are the CRC; the upper 32 bits are
// always all ones because the complement is taken over 64 bits.
std::uint64_t Crc32(const unsigned char* data, std::uint64_t length);

}
