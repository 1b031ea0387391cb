#pragma once

// Joins the fragments of incoming messages, per command code, strictly: fragments in order,
// every fragment but the last full, and a bound on the bytes held for unfinished messages.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "frame.hpp"

namespace arvenn::emulator::wire {

class Reassembler {
public:
    enum class Status { Complete, Partial, Bad };

    static constexpr std::size_t kMaxHeld = 4 * 1024 * 1024;

    // On Complete, message holds the joined payload.
    Status feed(const Header& header, const std::uint8_t* payload, std::size_t size,
                std::vector<std::uint8_t>& message);
    void clear();
    std::size_t held() const { return held_; }  // bytes of unfinished messages

private:
    struct Partial {
        std::uint8_t count = 0;
        std::uint8_t next = 0;
        std::vector<std::uint8_t> data;
    };
    void drop(std::map<std::uint16_t, Partial>::iterator it);

    std::map<std::uint16_t, Partial> partial_;
    std::size_t held_ = 0;
};

}  // namespace arvenn::emulator::wire
