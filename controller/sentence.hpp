#pragma once

#include <cstddef>

namespace ArvennLink {

// The checksummed wrapping of the controller's safety and configuration commands:
// 0x10 0x02, the Base64 text of the body {uint16 0, uint16 code, payload, uint32 CRC-32 of the
// first len + 4 body bytes}, 0x10 0x03. Sentences are built in buffers of this size.
inline constexpr std::size_t kSentenceBufferSize = 8192;

// Text length of the sentence of a len-byte payload, without its terminating zero.
constexpr std::size_t SentenceLength(std::size_t len) { return 4 + 4 * ((len + 8 + 2) / 3); }

// The largest payload whose sentence and terminating zero fit a sentence buffer.
inline constexpr int kMaxSentencePayload = 6130;
static_assert(SentenceLength(kMaxSentencePayload) + 1 <= kSentenceBufferSize);
static_assert(SentenceLength(kMaxSentencePayload + 1) + 1 > kSentenceBufferSize);

// Writes the sentence text of (code, payload) and a zero byte into out, which holds outSize
// bytes. Returns the text length; -1 when the payload is larger than kMaxSentencePayload, the
// length is negative, the payload is missing, or the text does not fit out (nothing usable is
// written then).
long BuildSentence(unsigned short code, const unsigned char* payload, int len, char* out,
                   std::size_t outSize = kSentenceBufferSize);

} // namespace ArvennLink
