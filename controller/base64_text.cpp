/*
 * Encodes into the caller's buffer through a Poco stream bounded to the text length, which keeps
 * the last byte free for the terminator.
 */
#include "controller/base64_text.hpp"

#include <Poco/Base64Encoder.h>
#include <Poco/MemoryStream.h>

namespace ArvennLink {

long EncodeBase64(const unsigned char* data, std::size_t length, char* out, std::size_t outSize)
{
    const std::size_t textLength = Base64Length(length);
    // One input byte gives 4 characters, so outSize must then be at least 5.
    if (out == nullptr || outSize < textLength + 1 || (length > 0 && data == nullptr))
        return -1;
    Poco::MemoryOutputStream stream(out, textLength);
    {
        Poco::Base64Encoder encoder(stream);
        encoder.rdbuf()->setLineLength(0);
        encoder.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
        // Writes the last partial group and its fill, so the count below is complete only after
        // this.
        encoder.close();
    }
    const auto written = static_cast<std::size_t>(stream.charsWritten());
    if (written != textLength)
        return -1;
    out[textLength] = '\0';
    return static_cast<long>(textLength);
}

} // namespace ArvennLink
