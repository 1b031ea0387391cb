#pragma once

#include <bit>
#include <cstdint>

namespace ArvennLink {

static_assert(std::endian::native == std::endian::little, "packet headers are read in place");

// The header in front of every packet on both controller channels; little-endian, no gaps.
// Packed: copy a field (unary + will do) before binding it to a reference, as EXPECT_EQ and
// std::min do, or the access is misaligned.
#pragma pack(push, 1)
struct _PACKET_HEADER {
    std::uint16_t length;        // packet length, header included
    std::uint8_t count;          // fragment count of the message
    std::uint8_t index;          // fragment index, 1 for the first
    std::uint8_t connection_id;  // assigned by the controller; not checked on receipt
    std::uint16_t command;       // command code
    std::uint8_t reserved;       // 0
};
#pragma pack(pop)
static_assert(sizeof(_PACKET_HEADER) == 8);

inline constexpr long kPacketHeaderSize = 8;
inline constexpr long kMaxPacketSize = 4096;
inline constexpr long kMaxPacketPayload = kMaxPacketSize - kPacketHeaderSize;  // 4088
inline constexpr unsigned kMaxCommandCode = 46702;  // codes above it have no per-code entry
inline constexpr long kMaxFragments = 255;          // the count is one byte

}  // namespace ArvennLink
