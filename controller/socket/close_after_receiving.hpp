#pragma once

#include <mutex>
#include <utility>

namespace ArvennLink {

// Keeps a socket alive while its receive thread may still poll or read it: a close from another
// thread (or from the receive thread itself) hands the socket over, and the receive thread
// releases it on its way out. So the loop never works on a descriptor that was closed, or
// reused by a newer connection, under it, and reads need no lock. `Socket` is what holds the
// socket: a raw pointer, or a shared pointer where senders may hold it too.
template <class Socket>
class CloseAfterReceiving {
public:
    // Before the receive thread starts.
    void BeginReceiving() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_receiving = true;
    }

    // True when the receive thread runs and takes `socket` over; `wake(socket)` then runs before
    // the receive thread can release it (the caller must not touch the socket afterwards).
    // False: close it now (a shared pointer passed in has been let go already).
    template <class Wake>
    bool Defer(Socket socket, Wake&& wake) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_receiving) return false;
        m_pending = std::move(socket);
        wake(m_pending);
        return true;
    }

    // At the end of the receive thread (or when it could not start): the socket to release now.
    Socket EndReceiving() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_receiving = false;
        return std::exchange(m_pending, Socket{});
    }

private:
    std::mutex m_mutex;
    bool m_receiving = false;
    Socket m_pending{};
};

}  // namespace ArvennLink
