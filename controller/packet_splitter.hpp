#pragma once

#include "controller/packet_header.hpp"

#include <algorithm>
#include <cstring>

namespace ArvennLink {

// Frames one message into packets of at most 4096 bytes and hands each to `send`, called as
// `bool send(const char* packet, long size)`. A length that is a multiple of 4088 ends with an
// empty packet, as the controller expects. Stops at the first failed send and returns false.
// The staging area is on the stack: no allocation, and safe to call from several threads.
//
// A message that needs more than 255 fragments cannot be numbered in the one-byte count; it is
// refused (false, nothing sent) rather than sent with a wrapped count. So are a negative length
// and a missing buffer with a positive length.
template <class Send>
bool SplitPacket(std::uint16_t code, const char* data, long length, std::uint8_t connection_id, Send&& send) {
    if (length < 0 || (length > 0 && data == nullptr)) return false;
    const long count = length / kMaxPacketPayload + 1;
    if (count > kMaxFragments) return false;

    char staging[kMaxPacketSize];
    long offset = 0;
    for (long index = 1; index <= count; ++index) {
        const long take = std::min(length - offset, kMaxPacketPayload);
        const _PACKET_HEADER header{static_cast<std::uint16_t>(take + kPacketHeaderSize),
                                    static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(index),
                                    connection_id, code, 0};
        std::memcpy(staging, &header, sizeof header);
        if (take > 0) std::memcpy(staging + kPacketHeaderSize, data + offset, static_cast<std::size_t>(take));
        if (!send(static_cast<const char*>(staging), take + kPacketHeaderSize)) return false;
        offset += take;
    }
    return true;
}

}  // namespace ArvennLink
