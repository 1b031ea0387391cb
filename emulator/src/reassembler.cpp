/*
 * Collects fragments per command code until a message is whole, so messages of different codes may
 * interleave. A fragment that breaks the order discards what its code had gathered, and the sender
 * must begin again at index 1. held_ is kept equal to the bytes in all unfinished messages.
 */
#include "reassembler.hpp"

namespace arvenn::emulator::wire {

void Reassembler::drop(std::map<std::uint16_t, Partial>::iterator it) {
    // Must precede the erase, which destroys the data being measured.
    held_ -= it->second.data.size();
    partial_.erase(it);
}

void Reassembler::clear() {
    partial_.clear();
    held_ = 0;
}

Reassembler::Status Reassembler::feed(const Header& header, const std::uint8_t* payload,
                                      std::size_t size, std::vector<std::uint8_t>& message) {
    const std::uint8_t n = header.count;
    const std::uint8_t i = header.index;
    auto it = partial_.find(header.code);
    if (n == 0 || i == 0 || i > n) {
        if (it != partial_.end()) drop(it);
        return Status::Bad;
    }
    if (i == 1) {
        if (it != partial_.end()) drop(it);  // a new message of the code starts over
        if (n == 1) {
            message.assign(payload, payload + size);
            return Status::Complete;
        }
        // Nothing is stored on refusal, so the fragments that follow are Bad too.
        if (size != kMaxPayload || held_ + size > kMaxHeld) return Status::Bad;
        Partial p;
        p.count = n;
        p.next = 2;
        p.data.assign(payload, payload + size);
        held_ += size;
        partial_.emplace(header.code, std::move(p));
        return Status::Partial;
    }
    if (it == partial_.end()) return Status::Bad;
    Partial& p = it->second;
    const bool last = i == n;
    // The last fragment may be of any size, even empty, which is what append_message sends for
    // exact multiples of 4088.
    if (p.count != n || p.next != i || (!last && size != kMaxPayload) || held_ + size > kMaxHeld) {
        drop(it);
        return Status::Bad;
    }
    p.data.insert(p.data.end(), payload, payload + size);
    held_ += size;
    if (!last) {
        ++p.next;
        return Status::Partial;
    }
    message = std::move(p.data);
    // p.data has been moved from, so the size is taken from message.
    held_ -= message.size();
    partial_.erase(it);
    return Status::Complete;
}

}  // namespace arvenn::emulator::wire
