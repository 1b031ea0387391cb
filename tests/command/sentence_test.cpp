/*
 * Checks the text framing of commands sent to the controller, and the Base64 encoder on its own.
 * Whole sentences are compared with fixed expected texts, then the size limits are probed from
 * both sides. Buffers are pre-filled with 'x' where a missing terminator or an overrun has to
 * show.
 */
#include "controller/base64_text.hpp"
#include "controller/sentence.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ArvennLink::BuildSentence;
using ArvennLink::kMaxSentencePayload;
using ArvennLink::kSentenceBufferSize;

// The returned length leaves out the terminating zero, which must sit right after the text.
// EXPECT_GE does not end the function, so the early return keeps a negative length from being used
// as a size.
std::string Sentence(unsigned short code, const std::vector<unsigned char>& payload)
{
    std::vector<char> out(kSentenceBufferSize, 'x');
    const long n = BuildSentence(code, payload.data(), static_cast<int>(payload.size()), out.data());
    EXPECT_GE(n, 0);
    if (n < 0)
        return {};
    EXPECT_EQ(out[static_cast<std::size_t>(n)], '\0');
    return std::string(out.data(), static_cast<std::size_t>(n));
}

// Expected texts computed independently (zlib CRC-32, standard Base64).
TEST(Sentence, MatchesTheControllerFramingForEveryPayloadSizeInUse)
{
    struct Case {
        unsigned short code;
        std::vector<unsigned char> payload;
        std::string body;
    };
    std::vector<unsigned char> tool(32, 0);
    std::memcpy(tool.data(), "tool1", 5);
    const std::vector<Case> cases = {
        {1713, {1}, "AACxBgEq9OMj"},
        {1714, {1, 1}, "AACyBgEB11oobA=="},
        {1720, tool, "AAC4BnRvb2wxAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA7WcCzg=="},
        {1740, std::vector<unsigned char>(60, 0),
         "AADMBgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAPHkbvA="},
    };
    // Each length is the body plus four framing characters: 12 + 4 = 16 for a one-byte payload, 92
    // + 4 = 96 for sixty bytes.
    const std::size_t lengths[] = {16, 20, 60, 96};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string text = Sentence(cases[i].code, cases[i].payload);
        EXPECT_EQ(text.size(), lengths[i]) << cases[i].code;
        EXPECT_EQ(text, std::string("\x10\x02") + cases[i].body + "\x10\x03") << cases[i].code;
        EXPECT_EQ(text.size(), ArvennLink::SentenceLength(cases[i].payload.size()));
    }
}

TEST(Sentence, RefusesPayloadsThatDoNotFitItsBuffer)
{
    std::vector<unsigned char> payload(kMaxSentencePayload + 1, 0xAB);
    std::vector<char> out(kSentenceBufferSize + 16, 'x');

    const long largest = BuildSentence(1714, payload.data(), kMaxSentencePayload, out.data());
    ASSERT_GT(largest, 0);
    // The added one is the terminating zero, which has to fit in the buffer as well.
    EXPECT_LE(static_cast<std::size_t>(largest) + 1, kSentenceBufferSize);
    EXPECT_EQ(out[static_cast<std::size_t>(largest)], '\0');

    std::fill(out.begin(), out.end(), 'x');
    EXPECT_LT(BuildSentence(1714, payload.data(), kMaxSentencePayload + 1, out.data()), 0);
    // A negative size and a null payload with a non-zero size are both refused with a negative
    // result.
    EXPECT_LT(BuildSentence(1714, payload.data(), -1, out.data()), 0);
    EXPECT_LT(BuildSentence(1714, nullptr, 4, out.data()), 0);
    // A short buffer is refused rather than overrun.
    EXPECT_LT(BuildSentence(1714, payload.data(), 2, out.data(), 20), 0);
    // Two payload bytes make 20 characters, and the terminator needs one more: 21 is the smallest
    // size accepted, and out[21] is the first byte that must stay untouched.
    EXPECT_EQ(BuildSentence(1714, payload.data(), 2, out.data(), 21), 20);
    // Nothing was written past what the caller allowed.
    EXPECT_EQ(out[21], 'x');
}

TEST(Base64Text, StandardAlphabetFillAndNoLineBreaks)
{
    char out[256];
    // One input byte leaves two fill signs, two leave one and three leave none; the last case
    // reaches the '+' and '/' of the standard alphabet.
    const struct {
        std::string in, text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& c : cases) {
        const long n = ArvennLink::EncodeBase64(reinterpret_cast<const unsigned char*>(c.in.data()),
                                                c.in.size(), out, sizeof out);
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.text);
    }
    std::vector<unsigned char> longInput(120, 0x41);
    std::vector<char> text(200);
    const long n = ArvennLink::EncodeBase64(longInput.data(), longInput.size(), text.data(), text.size());
    ASSERT_EQ(n, 160);
    EXPECT_EQ(std::string(text.data(), 160).find_first_of("\r\n"), std::string::npos);
    // 120 bytes give 120 / 3 * 4 = 160 characters, and a buffer of exactly that size is refused,
    // so callers must provide more than the text length.
    EXPECT_EQ(ArvennLink::EncodeBase64(longInput.data(), longInput.size(), text.data(), 160), -1);
}

} // namespace
