// The emulator's own codec: Base64, sentences, handshake text, fragment joining.

#include <gtest/gtest.h>

#include "base64.hpp"
#include "handshake.hpp"
#include "raw_peer.hpp"
#include "reassembler.hpp"
#include "sentence.hpp"

using namespace arvenn::emulator::wire;
using emulator_test::Bytes;

// The text of these five bytes is "3q2+7wA=". Encoding is compared with the independent encoder of
// raw_peer.hpp before it is used to check decoding.
TEST(EmulatorCodec, Base64DecodesOnlyCanonicalText) {
    const Bytes data{0xde, 0xad, 0xbe, 0xef, 0x00};
    const std::string text = base64_encode(data.data(), data.size());
    EXPECT_EQ(text, emulator_test::base64(data.data(), data.size()));
    EXPECT_EQ(base64_decode(text), data);
    EXPECT_EQ(base64_decode(""), Bytes{});
    // Each text breaks one rule: a length that is no multiple of four, padding before the end, a
    // character outside the alphabet, leading padding. In "3q2+7wB=" and "3q2+7x==" the bits that
    // padding leaves unused are not zero, so a lenient decoder would give two texts for the same
    // bytes.
    for (const char* bad : {"3q2+7w", "3q2+7wA=3q2+", "3q2=7wA=", "3q2+7w*=", "3q2+7wB=", "3q2+7x==", "=AAA"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(EmulatorCodec, SentenceOfTheSafetyModeExample) {
    const std::uint8_t payload[] = {1, 1};
    const auto text = make_sentence(1714, payload, 2);
    // Two payload bytes and 8 bytes of zeros, code and CRC make 10, which Base64 turns into 16
    // characters; the two marker pairs bring it to 20.
    ASSERT_EQ(text.size(), 20u);
    EXPECT_EQ(text, emulator_test::sentence(1714, {1, 1}));
    EXPECT_EQ(text[0], 0x10);
    EXPECT_EQ(text[1], 0x02);
    EXPECT_EQ(text[16], '=');
    EXPECT_EQ(text[17], '=');
    EXPECT_EQ(text[18], 0x10);
    EXPECT_EQ(text[19], 0x03);
    EXPECT_EQ(open_sentence(1714, text.data(), text.size(), 2), Bytes({1, 1}));
    EXPECT_FALSE(open_sentence(1713, text.data(), text.size(), 2));
    // The last argument is the payload size the caller expects, so a sound sentence with two bytes
    // is refused where one is due.
    EXPECT_FALSE(open_sentence(1714, text.data(), text.size(), 1));
}

// The expected text was computed once outside this code base: the port's text zero-filled to a
// block, encrypted under the address text zero-filled to the 16-byte key, then Base64:
//   printf '41638\0\0\0\0\0\0\0\0\0\0\0' | openssl enc -seed-ecb -provider legacy
//     -provider default -K 3132372e302e302e3100000000000000 -nopad | base64
TEST(EmulatorCodec, HandshakeTextMatchesAnIndependentEncryption) {
    const std::string expected = "G86h74D/tahwseutkh2Z7Q==";
    EXPECT_EQ(handshake_text("127.0.0.1", 41638), expected);
    // The test peers' own handshake, which the other tests send, is the same text.
    const Bytes hs = emulator_test::handshake("127.0.0.1", 41638);
    EXPECT_EQ(std::string(hs.begin() + 33, hs.begin() + 57), expected);
    EXPECT_TRUE(handshake_valid(hs.data(), hs.size(), "127.0.0.1", 41638));
    EXPECT_FALSE(handshake_valid(hs.data(), hs.size(), "127.0.0.1", 41639));
    EXPECT_FALSE(handshake_valid(hs.data(), hs.size(), "1111:2222:3333:4444::1", 41638));
}

TEST(EmulatorCodec, FragmentsJoinInOrderOnly) {
    Reassembler r;
    Bytes out;
    const Bytes full(kMaxPayload, 7), tail(100, 8);
    auto feed = [&](std::uint16_t code, std::uint8_t n, std::uint8_t i, const Bytes& p) {
        Header h;
        h.code = code;
        h.count = n;
        h.index = i;
        return r.feed(h, p.data(), p.size(), out);
    };
    using S = Reassembler::Status;
    // Fragment numbers start at 1, and each fragment but the last must be full.
    EXPECT_EQ(feed(5, 3, 1, full), S::Partial);
    EXPECT_EQ(feed(6, 1, 1, tail), S::Complete);  // other codes may come between
    EXPECT_EQ(feed(5, 3, 2, full), S::Partial);
    EXPECT_EQ(feed(5, 3, 3, tail), S::Complete);
    EXPECT_EQ(out.size(), 2 * kMaxPayload + 100);
    // Out of order, short middle fragments, impossible numbering.
    EXPECT_EQ(feed(5, 3, 2, full), S::Bad);
    // A first fragment of 100 bytes is refused because two more are announced after it.
    EXPECT_EQ(feed(5, 3, 1, tail), S::Bad);
    EXPECT_EQ(feed(5, 3, 1, full), S::Partial);
    // Index 3 straight after index 1 leaves a gap.
    EXPECT_EQ(feed(5, 3, 3, tail), S::Bad);
    EXPECT_EQ(feed(5, 2, 3, tail), S::Bad);
    EXPECT_EQ(feed(5, 0, 0, tail), S::Bad);
    // A new first fragment starts the code over.
    EXPECT_EQ(feed(5, 2, 1, full), S::Partial);
    // The repeated first fragment replaces the one before it, so the joined size below counts one
    // full fragment, not two.
    EXPECT_EQ(feed(5, 2, 1, full), S::Partial);
    EXPECT_EQ(feed(5, 2, 2, tail), S::Complete);
    EXPECT_EQ(out.size(), kMaxPayload + 100);
}
