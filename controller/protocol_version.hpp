#pragma once

#include <cstdint>

namespace ArvennLink {

// The protocol version of a version-query reply (the 288-byte _SYSTEM_VERSION): the decimal
// number after the two letters of the second text (bytes 32 to 63), 0 when there is none;
// for the letters "DF" with numbers 20001 to 20028, the protocol version that number stands
// for.
std::int64_t ProtocolVersionFromReply(const unsigned char* reply);

} // namespace ArvennLink
