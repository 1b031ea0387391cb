#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace ArvennLink {

// The real-time channel's heartbeat: a thread of its own for the life of its owner ("pelorn-
// heartbeat"), armed while the channel is connected. Arming never waits, so that it can run while
// the transport's mutex is held, which a beat in progress may be waiting for; the thread is
// joined by the destructor only.
class CHeartbeatTimer {
public:
    CHeartbeatTimer(std::function<void()> beat, std::chrono::milliseconds period);
    ~CHeartbeatTimer();
    CHeartbeatTimer(const CHeartbeatTimer&) = delete;
    CHeartbeatTimer& operator=(const CHeartbeatTimer&) = delete;

    // Arms: the first beat at once, then one every period. Starts the thread on first use;
    // throws std::system_error when it cannot. Returns this arming's token: a later Stop or
    // Cancel that carries it leaves any newer arming alone.
    std::uint64_t Start();
    // Disarms whatever arming there is, and waits for a beat in progress to return, unless
    // called by that beat itself.
    void Stop();
    // The same for one arming only: disarms it while it is the current one, and waits only for
    // a beat of that arming.
    void Stop(std::uint64_t arming);
    // Disarms that arming, while it is the current one, without waiting.
    void Cancel(std::uint64_t arming);
    bool OnTimerThread() const { return m_threadId.load() == std::this_thread::get_id(); }

private:
    void Loop();

    const std::function<void()> m_beat;
    const std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_beating = false;
    // The latest arming's token, and the token of the beat in progress.
    std::uint64_t m_arming = 0;
    std::uint64_t m_beatArming = 0;
    bool m_quit = false;
    std::chrono::steady_clock::time_point m_next{};
    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId{};
};

}  // namespace ArvennLink
