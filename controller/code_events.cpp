/*
 * Keeps the event bits and the waiter count under one mutex. Set raises a bit and wakes sleepers;
 * Wait tests and clears it under the same lock, so two waits cannot take one event.
 */
#include "controller/code_events.hpp"

#include <chrono>
#include <cstring>

namespace ArvennLink {

void CCodeEvents::Set(unsigned code)
{
    if (!HasEvent(code))
        return;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Code 70 is bit 6 of word 1.
        bits_[code / 64] |= std::uint64_t{1} << (code % 64);
        // Read under the lock: a waiter counts itself before wait_for releases the mutex, so none
        // is missed.
        wake = waiters_ > 0;
    }
    // Waiters of other codes wake too and go back to sleep; there are only a few at a time.
    if (wake)
        changed_.notify_all();
}

void CCodeEvents::Reset(unsigned code)
{
    if (!HasEvent(code))
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    bits_[code / 64] &= ~(std::uint64_t{1} << (code % 64));
}

bool CCodeEvents::Wait(unsigned code, long timeoutMs)
{
    if (!HasEvent(code))
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!test(code) && timeoutMs > 0) {
        ++waiters_;
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return test(code); });
        --waiters_;
    }
    // Covers a timeout as well as a timeoutMs of 0 or less, which polls without sleeping.
    if (!test(code))
        return false;
    bits_[code / 64] &= ~(std::uint64_t{1} << (code % 64));
    return true;
}

bool CCodeEvents::IsSet(unsigned code) const
{
    if (!HasEvent(code))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return test(code);
}

void CCodeEvents::ResetAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::memset(bits_, 0, sizeof bits_);
}

} // namespace ArvennLink
