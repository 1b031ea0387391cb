/*
 * Turns bytes into Base64 text and back, three bytes to four characters at a time, through a
 * 24-bit group held in one integer. Both directions use the same character order: the encoder
 * indexes the table, while the decoder computes the index from character ranges. Decoding is all
 * or nothing, since the first fault returns nullopt and drops the bytes gathered so far.
 */
#include "base64.hpp"

namespace arvenn::emulator::wire {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t length) {
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    for (std::size_t i = 0; i < length; i += 3) {
        const std::size_t rest = length - i;
        // Absent bytes of a short last group stay zero: the single byte 0x4D gives 0x4D0000 and
        // the text "TQ==".
        std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
        if (rest > 1) v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        if (rest > 2) v |= data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        out += rest > 2 ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t g = 0; g < text.size(); g += 4) {
        const bool last = g + 4 == text.size();
        int v[4];
        int fill = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[g + k];
            if (c == '=') {
                // Fill only in the last group's last one or two places.
                if (!last || k < 2) return std::nullopt;
                ++fill;
                v[k] = 0;
            } else {
                if (fill) return std::nullopt;
                v[k] = value_of(c);
                if (v[k] < 0) return std::nullopt;
            }
        }
        const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) |
                                   (static_cast<std::uint32_t>(v[1]) << 12) |
                                   (static_cast<std::uint32_t>(v[2]) << 6) |
                                   static_cast<std::uint32_t>(v[3]);
        // With two fills only the top byte is data. "TR==" gives 0x4D1000 and is refused;
        // otherwise it would be a second spelling of the byte 0x4D, next to "TQ==".
        if (fill == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
        if (fill == 1 && (bits & 0xFF) != 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (fill < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
        if (fill < 1) out.push_back(static_cast<std::uint8_t>(bits));
    }
    return out;
}

}  // namespace arvenn::emulator::wire
