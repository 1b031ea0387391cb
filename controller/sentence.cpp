/*
 * Assembles the body in a stack buffer, appends its CRC and Base64-encodes it directly between the
 * markers in the caller's buffer, once the sizes are checked.
 */
#include "controller/sentence.hpp"

#include "controller/base64_text.hpp"
#include "controller/crc32.hpp"

#include <cstdint>
#include <cstring>

namespace ArvennLink {

long BuildSentence(unsigned short code, const unsigned char* payload, int len, char* out,
                   std::size_t outSize)
{
    if (out == nullptr || len < 0 || len > kMaxSentencePayload || (len > 0 && payload == nullptr))
        return -1;
    const std::size_t textLength = SentenceLength(static_cast<std::size_t>(len));
    // A 3-byte payload gives an 11-byte body, 16 Base64 characters and 20 with the markers, so out
    // needs 21 bytes.
    if (outSize < textLength + 1)
        return -1;

    unsigned char body[kMaxSentencePayload + 8];
    const std::size_t bodyLength = static_cast<std::size_t>(len) + 8;
    body[0] = 0;
    body[1] = 0;
    body[2] = static_cast<unsigned char>(code & 0xFF);
    body[3] = static_cast<unsigned char>(code >> 8);
    if (len > 0)
        std::memcpy(body + 4, payload, static_cast<std::size_t>(len));
    const auto crc = static_cast<std::uint32_t>(Crc32(body, bodyLength - 4));
    // Low byte first: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        body[bodyLength - 4 + i] = static_cast<unsigned char>(crc >> (8 * i));

    out[0] = 0x10;
    out[1] = 0x02;
    const long encoded = EncodeBase64(body, bodyLength, out + 2, outSize - 2);
    // The four marker bytes must complete the predicted length, which also places the terminator.
    if (encoded < 0 || static_cast<std::size_t>(encoded) + 4 != textLength)
        return -1;
    out[2 + encoded] = 0x10;
    out[3 + encoded] = 0x03;
    out[textLength] = '\0';
    return static_cast<long>(textLength);
}

} // namespace ArvennLink
