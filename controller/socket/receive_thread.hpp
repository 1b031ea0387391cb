#pragma once

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>

namespace ArvennLink {

// A connection's receive thread: started at most once and joined at most once, so that whoever
// frees the connection knows the thread has ended (a join orders its last writes before the
// free; a running flag read false does not).
class CReceiveThread {
public:
    CReceiveThread() = default;
    CReceiveThread(const CReceiveThread&) = delete;
    CReceiveThread& operator=(const CReceiveThread&) = delete;

    // Throws as Poco::Thread::start does when the thread cannot be created.
    void Start(Poco::Runnable& body) {
        m_thread.start(body);
        m_started = true;
    }

    // True once the thread has ended and been joined (or never started); waits at most
    // `timeout_ms`. False on the thread itself. One joiner at a time.
    bool TryJoin(long timeout_ms) {
        if (!m_started || m_joined) return true;
        if (IsCurrent()) return false;
        if (!m_thread.tryJoin(timeout_ms)) return false;
        m_joined = true;
        return true;
    }

    bool IsCurrent() const { return Poco::Thread::current() == &m_thread; }

private:
    Poco::Thread m_thread;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_joined{false};
};

}  // namespace ArvennLink
