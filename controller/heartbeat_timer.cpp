#include "controller/heartbeat_timer.hpp"

#include "controller/socket/ndk_print.hpp"
#include "controller/socket/thread_name.hpp"

namespace ArvennLink {

CHeartbeatTimer::CHeartbeatTimer(std::function<void()> beat, std::chrono::milliseconds period)
    : m_beat(std::move(beat)), m_period(period) {}

CHeartbeatTimer::~CHeartbeatTimer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
        m_armed = false;
    }
    m_changed.notify_all();
    if (!m_thread.joinable()) return;
    if (OnTimerThread())
        m_thread.detach();  // destroyed by its own beat: the loop ends when the beat returns
    else
        m_thread.join();
}

std::uint64_t CHeartbeatTimer::Start() {
    std::uint64_t arming = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = true;
        arming = ++m_arming;
        m_next = std::chrono::steady_clock::now();
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { Loop(); });
            } catch (...) {
                m_armed = false;
                throw;
            }
        }
    }
    m_changed.notify_all();
    return arming;
}

void CHeartbeatTimer::Stop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_armed = false;
    m_changed.notify_all();
    if (OnTimerThread()) return;
    // A beat is one send, bounded by the transport's send time-out. Armed again meanwhile: the
    // beat belongs to the new arming.
    m_changed.wait(lock, [this] { return !m_beating || m_armed; });
}

void CHeartbeatTimer::Stop(std::uint64_t arming) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_arming == arming) m_armed = false;
    m_changed.notify_all();
    if (OnTimerThread()) return;
    m_changed.wait(lock, [this, arming] { return !m_beating || m_beatArming != arming; });
}

void CHeartbeatTimer::Cancel(std::uint64_t arming) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_arming != arming) return;
        m_armed = false;
    }
    m_changed.notify_all();
}

void CHeartbeatTimer::Loop() {
    NameThisThread("pelorn-heartbeat");
    m_threadId.store(std::this_thread::get_id());
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_quit) {
        if (!m_armed) {
            m_changed.wait(lock);
            continue;
        }
        const auto due = m_next;
        if (std::chrono::steady_clock::now() < due) {
            // Woken early by a change (disarmed, re-armed, quit): look again.
            m_changed.wait_until(lock, due);
            continue;
        }
        // A fixed rate; a beat that came late does not bring the next ones forward.
        m_next = due + m_period;
        if (m_next < std::chrono::steady_clock::now()) m_next = std::chrono::steady_clock::now() + m_period;
        m_beating = true;
        m_beatArming = m_arming;
        lock.unlock();
        try {
            m_beat();
        } catch (...) {
            PrintCurrentException();  // the beat is lost; the next one is due all the same
        }
        lock.lock();
        m_beating = false;
        m_changed.notify_all();
    }
}

}  // namespace ArvennLink
