#include "controller/socket/ndk_client.hpp"

#include "controller/socket/ndk_client_socket.hpp"
#include "controller/socket/ndk_print.hpp"

#include <Poco/Thread.h>

#include <chrono>

namespace ArvennLink {

namespace {

bool receive_thread_ended(CNDKClientSocket* socket) {
    Poco::Thread& thread = socket->ReceiveThread();
    return !thread.isRunning();
}

}  // namespace

CNDKClient::~CNDKClient() {
    CleanUp();
    WaitForReceiveThreads();
    Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
    for (CNDKClientSocket* socket : m_kept) {
        // A receive thread that has not ended within its bound, or the calling thread itself,
        // still runs on its object: leaking it is the only safe choice left.
        if (receive_thread_ended(socket)) delete socket;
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
    CNDKClientSocket* used = nullptr;
    bool sent = true;
    {
        Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
        used = m_pSocket;
        if (used != nullptr) sent = used->SendBytes(data, length);
    }
    if (!sent) {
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
    // Oldest first; one whose receive thread still runs waits for a later clean-up.
    while (m_kept.size() > kKeptSockets && receive_thread_ended(m_kept.front())) {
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
        CNDKMessage message;
        CNDKClientSocket* self = nullptr;
        bool received = false;
        {
            Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
            self = m_pSocket;
            // Only the receive thread of the current socket reads; an older one just ends.
            if (self == nullptr || Poco::Thread::current() != &self->ReceiveThread()) return false;
            // Closed by this side: the loop ends without reporting a receive failure.
            if (!self->IsActive()) return false;
            received = self->ReceiveMessage(message);
        }
        if (!received) {
            CloseConnectionIfCurrent(self, NDKReceiveFailure);
            return false;
        }
        OnMessage(message);
        if (self->IsBufferEmpty()) return true;
    }
}

bool CNDKClient::WaitForReceiveThreads(long timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Poco::Thread* const caller = Poco::Thread::current();
    for (;;) {
        bool all_ended = true;
        {
            Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
            for (CNDKClientSocket* socket : m_kept)
                if (&socket->ReceiveThread() != caller && !receive_thread_ended(socket)) all_ended = false;
        }
        if (all_ended) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Poco::Thread::sleep(5);
    }
}

}  // namespace ArvennLink
