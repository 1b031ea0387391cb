/*
 * Wraps a payload in a checksummed text and unwraps it again, the two functions being exact
 * inverses. Opening checks the cheap things first, size and frame bytes, then decodes and compares
 * the code and the CRC; any mismatch gives an empty result without saying which.
 */
#include "sentence.hpp"

#include <algorithm>
#include <string_view>

#include "base64.hpp"
#include "byte_order.hpp"
#include "controller/crc32.hpp"

namespace arvenn::emulator::wire {

namespace {
constexpr std::uint8_t kDle = 0x10, kStx = 0x02, kEtx = 0x03;
}

std::optional<std::vector<std::uint8_t>> open_sentence(std::uint16_t code, const std::uint8_t* text,
                                                       std::size_t size, std::size_t payload_size) {
    // The 8 extra bytes are the zero word, the code and the CRC.
    const std::size_t body_size = payload_size + 8;
    // Base64 turns every started group of 3 bytes into 4 characters: a 10-byte payload gives a
    // body of 18, 24 characters, and 28 with the frame bytes.
    const std::size_t expected = 4 + (body_size + 2) / 3 * 4;
    if (size != expected) return std::nullopt;
    if (text[0] != kDle || text[1] != kStx || text[size - 2] != kDle || text[size - 1] != kEtx)
        return std::nullopt;
    auto body = base64_decode(
        std::string_view(reinterpret_cast<const char*>(text + 2), size - 4));
    // The text length alone does not settle this, since bodies of 16, 17 and 18 bytes all encode
    // to 24 characters.
    if (!body || body->size() != body_size) return std::nullopt;
    const std::uint8_t* b = body->data();
    if (get_u16(b) != 0 || get_u16(b + 2) != code) return std::nullopt;
    const auto crc = static_cast<std::uint32_t>(Crc32(b, payload_size + 4));
    if (get_u32(b + payload_size + 4) != crc) return std::nullopt;
    return std::vector<std::uint8_t>(b + 4, b + 4 + payload_size);
}

std::vector<std::uint8_t> make_sentence(std::uint16_t code, const std::uint8_t* payload,
                                        std::size_t size) {
    std::vector<std::uint8_t> body(size + 8, 0);
    put_u16(body.data() + 2, code);
    for (std::size_t i = 0; i < size; ++i) body[4 + i] = payload[i];
    // Comes last because the CRC covers the zero word, the code and the payload.
    put_u32(body.data() + 4 + size, static_cast<std::uint32_t>(Crc32(body.data(), size + 4)));
    const std::string b64 = base64_encode(body.data(), body.size());
    std::vector<std::uint8_t> text(b64.size() + 4);
    text[0] = kDle;
    text[1] = kStx;
    std::copy(b64.begin(), b64.end(), text.begin() + 2);
    text[text.size() - 2] = kDle;
    text[text.size() - 1] = kEtx;
    return text;
}

}  // namespace arvenn::emulator::wire
