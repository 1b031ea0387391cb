#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ArvennLink {

// One auto-reset event per command code 0 to 46702.
//
// Each code's event is one bit; all of them share one mutex and one condition variable. A set
// event stays set until one wait takes it (auto-reset: a set releases exactly one wait) or it
// is reset. This keeps the semantics of one event object per code at a few kilobytes instead
// of tens of thousands of kernel-backed objects per connection. Codes outside the table have
// no event: setting or resetting one does nothing, waiting on one gives false at once.
class CCodeEvents {
public:
    static constexpr unsigned kCodeCount = 46703;

    CCodeEvents() = default;
    CCodeEvents(const CCodeEvents&) = delete;
    CCodeEvents& operator=(const CCodeEvents&) = delete;

    static bool HasEvent(unsigned code) { return code < kCodeCount; }

    void Set(unsigned code);
    void Reset(unsigned code);
    // Waits up to timeoutMs for the event of code; true when it was set, and then resets it.
    bool Wait(unsigned code, long timeoutMs);
    bool IsSet(unsigned code) const;
    void ResetAll();

private:
    static constexpr unsigned kWords = (kCodeCount + 63) / 64;
    bool test(unsigned code) const { return (bits_[code / 64] >> (code % 64)) & 1U; }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int waiters_ = 0;
    std::uint64_t bits_[kWords] = {};
};

} // namespace ArvennLink
