#include "controller/socket/ndk_client.hpp"

#include "controller/socket/ndk_client_socket.hpp"
#include "controller/socket/ndk_print.hpp"

#include <Poco/Thread.h>

#include <chrono>

namespace ArvennLink {

CNDKClient::~CNDKClient() {
    CleanUp();
    WaitForReceiveThreads();
    Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
    for (CNDKClientSocket* socket : m_kept) {
        // A receive thread that has not ended within its bound, or the calling thread itself,
        // still runs on its object: leaking it is the only safe choice left.
        if (socket->ReceiveThread().TryJoin(0)) delete socket;
    }
    m_kept.clear();
    m_pSocket = nullptr;
}

bool CNDKClient::OpenConnection(const std::string& host, unsigned int& port) {
    bool connected = false;
    {
        Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
        auto* socket = new CNDKClientSocket(this);
        m_pSocket = socket;
        try {
            m_kept.push_back(socket);
        } catch (const std::exception& e) {
            PrintLine(e.what());
        }
        connected = socket->Connect(host, port);
    }
    if (!connected) {
        CleanUp();
        return false;
    }
    return true;
}

bool CNDKClient::SendMessageToServer(CNDKMessage& message) {
    return SendBytesToServer(message.GetBuffer(), message.GetLength());
}

bool CNDKClient::SendBytesToServer(const void* data, long length) {
    TransportProbe* probe = m_probe.load();
    if (probe) probe->Sending(data, length);
    CNDKClientSocket* used = nullptr;
    bool sent = true;
    {
        Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
        used = m_pSocket;
        if (used != nullptr) sent = used->SendBytes(data, length);
    }
    if (!sent) {
        if (probe) probe->SendFailed();
        CloseConnectionIfCurrent(used, NDKSendFailure);
        return false;
    }
    return true;
}

void CNDKClient::CloseConnection() { CloseConnection(NDKNormalDisconnection); }

void CNDKClient::CloseConnectionToNewConnection() { CloseConnection(NDKNewConnection); }

void CNDKClient::CloseConnection(NDKClientDisconnection reason) {
    bool existed = false;
    {
        Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
        existed = m_pSocket != nullptr;
        CleanUp();
    }
    if (existed) OnDisconnect(reason);
}

void CNDKClient::CloseConnectionIfCurrent(const CNDKClientSocket* socket, NDKClientDisconnection reason) {
    {
        Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
        if (socket == nullptr || socket != m_pSocket) return;
        CleanUp();
    }
    OnDisconnect(reason);
}

void CNDKClient::CleanUp() {
    Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
    if (m_pSocket != nullptr) {
        try {
            m_pSocket->ShutDown();
        } catch (...) {
            PrintCurrentException();
        }
        try {
            m_pSocket->Close();
        } catch (...) {
            PrintCurrentException();
        }
    }
    // Oldest first; one whose receive thread still runs waits for a later clean-up. A thread
    // found ended is joined here, which takes no time.
    while (m_kept.size() > kKeptSockets && m_kept.front()->ReceiveThread().TryJoin(0)) {
        delete m_kept.front();
        m_kept.pop_front();
    }
}

void CNDKClient::GetIpAndPort(std::string& ip, unsigned int& port) const {
    Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
    if (m_pSocket != nullptr) m_pSocket->GetAddress(ip, port);
}

bool CNDKClient::IsConnected() const {
    Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
    return m_pSocket != nullptr;
}

std::size_t CNDKClient::KeptSocketCount() const {
    Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
    return m_kept.size();
}

bool CNDKClient::ProcessPendingConnect(long error) {
    if (error != 0) return false;
    Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
    return m_pSocket == nullptr || m_pSocket->Initialize();
}

bool CNDKClient::ProcessPendingRead(long error) {
    if (error != 0) return false;
    for (;;) {
        TransportProbe* probe = m_probe.load();
        if (probe) probe->ReadWoken();
        CNDKClientSocket* self = nullptr;
        {
            Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
            self = m_pSocket;
            // Only the receive thread of the current socket reads; an older one just ends.
            if (self == nullptr || !self->ReceiveThread().IsCurrent()) return false;
            // Closed by this side: the loop ends without reporting a receive failure.
            if (!self->IsActive()) return false;
        }
        // The read may wait out its time-out: it holds no lock that a sender or a close needs.
        // The socket stays open until this thread ends, and a close wakes the read.
        if (probe) probe->Reading();
        CNDKMessage message;
        const bool received = self->ReceiveMessage(message);
        if (probe) probe->ReadDone();
        if (!received) {
            CloseAfterReadFailure(self);
            return false;
        }
        OnMessage(message);
        if (self->IsBufferEmpty()) return true;
    }
}

void CNDKClient::CloseAfterReadFailure(const CNDKClientSocket* socket) {
    {
        Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
        // A read that failed because this side closed the socket meanwhile reports nothing.
        if (socket != m_pSocket || !socket->HasSocket()) return;
        CleanUp();
    }
    OnDisconnect(NDKReceiveFailure);
}

bool CNDKClient::WaitForReceiveThreads(long timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        bool all_ended = true;
        {
            // Joins only threads already at their end (no wait under the mutex, which running
            // receive threads take); the calling thread's own is left.
            Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
            for (CNDKClientSocket* socket : m_kept) {
                CReceiveThread& thread = socket->ReceiveThread();
                if (!thread.IsCurrent() && !thread.TryJoin(0)) all_ended = false;
            }
        }
        if (all_ended) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Poco::Thread::sleep(2);
    }
}

}  // namespace ArvennLink
