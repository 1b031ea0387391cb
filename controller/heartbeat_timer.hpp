#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    // throws std::system_error when it cannot.
    void Start();
    // Disarms, and waits for a beat in progress to return, unless called by that beat itself.
    void Stop();
    // Disarms without waiting.
    void Cancel();
    bool OnTimerThread() const { return m_threadId.load() == std::this_thread::get_id(); }

private:
    void Loop();

    const std::function<void()> m_beat;
    const std::chrono::milliseconds m_period;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_beating = false;
    bool m_quit = false;
    std::chrono::steady_clock::time_point m_next{};
    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId{};
};

}  // namespace ArvennLink
