// The sentence that wraps safety commands, built by the client and opened by the emulator, which
// share no code but the CRC: whatever the code and payload, the emulator opens the client's text
// to the same payload, builds the same bytes itself, and refuses the text with any one byte
// changed, cut short, or read for another code or payload size. Input: code (2 bytes), the
// place (2 bytes) and the change (1 byte) of the corruption, then the payload.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "controller/sentence.hpp"
#include "sentence.hpp"

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "sentence: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace arvenn::emulator::wire;
    if (size < 5)
        return 0;
    const auto code = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    const std::size_t place = static_cast<std::size_t>(data[2] | data[3] << 8);
    const std::uint8_t change = data[4];
    const std::uint8_t* payload = data + 5;
    const std::size_t length = size - 5;

    std::vector<char> out(ArvennLink::kSentenceBufferSize);
    const long built = ArvennLink::BuildSentence(code, payload, static_cast<int>(length), out.data(), out.size());
    if (length > static_cast<std::size_t>(ArvennLink::kMaxSentencePayload)) {
        check(built == -1, "a payload above the largest was built");
        return 0;
    }
    const std::size_t n = ArvennLink::SentenceLength(length);
    check(built == static_cast<long>(n), "the text length is not the sentence length");
    check(out[n] == '\0', "no terminating zero");
    const auto* text = reinterpret_cast<const std::uint8_t*>(out.data());

    const auto opened = open_sentence(code, text, n, length);
    check(opened && opened->size() == length && std::equal(opened->begin(), opened->end(), payload),
          "the emulator does not open the client's sentence to its payload");
    const auto own = make_sentence(code, payload, length);
    check(own.size() == n && std::equal(own.begin(), own.end(), text), "the two builders differ");

    check(!open_sentence(static_cast<std::uint16_t>(code ^ 1), text, n, length), "opened for another code");
    check(!open_sentence(code, text, n, length + 1), "opened for a longer payload");
    if (length > 0)
        check(!open_sentence(code, text, n, length - 1), "opened for a shorter payload");
    check(!open_sentence(code, text, n - 1, length), "a cut text was opened");

    if (change != 0) {
        std::vector<std::uint8_t> corrupted(text, text + n);
        corrupted[place % n] ^= change;
        check(!open_sentence(code, corrupted.data(), n, length), "a corrupted sentence was opened");
    }

    // A buffer one byte too small for the zero is refused without a write past it.
    std::vector<char> tight(n);
    check(ArvennLink::BuildSentence(code, payload, static_cast<int>(length), tight.data(), tight.size()) == -1,
          "a sentence was built into a buffer without room for its zero");
    return 0;
}
