#pragma once
// The fuzzer's input read front to back; past its end every read gives zeros or nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelorn_fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }
    std::uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }
    // Little-endian; the low byte is read first.
    std::uint16_t Word()
    {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | Byte() << 8);
    }
    // Up to n bytes, in place; `taken` says how many (fewer at the end of the input).
    const std::uint8_t* Take(std::size_t n, std::size_t& taken)
    {
        taken = std::min(n, size_ - at_);
        const std::uint8_t* p = data_ + at_;
        at_ += taken;
        return p;
    }
    // The same, copied.
    std::vector<std::uint8_t> Bytes(std::size_t n)
    {
        std::size_t taken = 0;
        const std::uint8_t* p = Take(n, taken);
        return {p, p + taken};
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

} // namespace pelorn_fuzz
