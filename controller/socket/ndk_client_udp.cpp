#include "controller/socket/ndk_client_udp.hpp"

#include "controller/socket/ndk_client_socket_udp.hpp"
#include "controller/socket/ndk_print.hpp"

#include <Poco/Thread.h>

#include <algorithm>
#include <chrono>

namespace ArvennLink {

CNDKClientUDP::~CNDKClientUDP() {
    CleanUp();
    // Objects whose receive threads outlive the bound (or the calling thread's own) are left
    // alive on purpose: destroying them under a running thread would be worse.
    WaitForReceiveThreads();
    m_setAside.clear();
}

void CNDKClientUDP::SetStart(bool start) {
    // The time first: a receive loop that sees the flag set also sees when it was set.
    if (start) m_armedAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
    m_start.store(start);
}

bool CNDKClientUDP::OpenConnection(const std::string& host, unsigned int& port) {
    WaitForReceiveThreads();
    bool connected = false;
    {
        Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
        // Callers close first; a connection still open is stopped rather than left running
        // unowned.
        if (m_pSocket != nullptr) SetAside();
        auto* socket = new CNDKClientSocketUDP(this);
        m_pSocket = socket;
        ++m_connection;
        connected = socket->Connect(host, port);
    }
    if (!connected) {
        CleanUp();
        return false;
    }
    return true;
}

bool CNDKClientUDP::SendMessageToServer(CNDKMessage& message) {
    return SendBytesToServer(message.GetBuffer(), message.GetLength());
}

bool CNDKClientUDP::SendBytesToServer(const void* data, long length) {
    TransportProbe* probe = Probe();
    if (probe) probe->Sending(data, length);
    SendTarget target = CurrentSendTarget();
    if (!target.socket) return true;
    if (probe) probe->Transmitting(data, length);
    if (CNDKSocketUDP::SendDatagram(*target.socket, data, length)) return true;
    if (probe) probe->SendFailed();
    // The share keeps its socket from being reused; the connection object may be gone already.
    if (IsSendTarget(target)) CloseConnectionIfCurrent(target.connection);
    return false;
}

CNDKClientUDP::SendTarget CNDKClientUDP::CurrentSendTarget() const {
    std::lock_guard<ostrel::drivers::PriorityInheritanceMutex> lock(m_sendMutex);
    return m_sendTarget;
}

bool CNDKClientUDP::IsSendTarget(const SendTarget& target) const {
    std::lock_guard<ostrel::drivers::PriorityInheritanceMutex> lock(m_sendMutex);
    return target.socket != nullptr && m_sendTarget.socket == target.socket;
}

void CNDKClientUDP::PublishSendTarget() {
    SendTarget target{m_pSocket != nullptr ? m_pSocket->Handle() : nullptr, m_pSocket};
    std::lock_guard<ostrel::drivers::PriorityInheritanceMutex> lock(m_sendMutex);
    std::swap(target, m_sendTarget);
}

void CNDKClientUDP::CloseConnection() {
    PrintLine("Close UDP Connection");
    CloseConnection(NDKUDPNormalDisconnection);
}

void CNDKClientUDP::CloseConnection(NDKClientDisconnectionUDP reason) {
    bool existed = false;
    std::uint64_t closed = 0;
    {
        Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
        existed = m_pSocket != nullptr;
        closed = m_connection;
        CleanUp();
    }
    if (existed) OnConnectionClosed(reason, closed);
}

void CNDKClientUDP::CloseConnectionIfCurrent(const CNDKSocketUDP* socket) {
    std::uint64_t closed = 0;
    {
        Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
        if (socket == nullptr || m_pSocket == nullptr || static_cast<const CNDKSocketUDP*>(m_pSocket) != socket) return;
        PrintLine("Close UDP Connection");
        closed = m_connection;
        CleanUp();
    }
    // Without the mutex: a newer connection may open before this reaches the subclass.
    OnConnectionClosed(NDKUDPNormalDisconnection, closed);
}

std::uint64_t CNDKClientUDP::CurrentConnection() const {
    Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
    return m_pSocket != nullptr ? m_connection : 0;
}

void CNDKClientUDP::CleanUp() {
    Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
    if (m_pSocket != nullptr) SetAside();
}

void CNDKClientUDP::SetAside() {
    CNDKClientSocketUDP* socket = m_pSocket;
    m_pSocket = nullptr;
    // Senders holding a share finish their sends on the socket; no new one takes it.
    PublishSendTarget();
    socket->ShutDown();
    try {
        socket->Close();
    } catch (...) {
        PrintCurrentException();
    }
    m_setAside.push_back(socket);
}

bool CNDKClientUDP::IsConnected() const {
    Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
    return m_pSocket != nullptr;
}

bool CNDKClientUDP::ProcessPendingConnect(long error) {
    if (error != 0) return false;
    Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
    if (m_pSocket == nullptr) return true;
    if (!m_pSocket->Initialize()) return false;
    PublishSendTarget();
    return true;
}

bool CNDKClientUDP::ProcessPendingRead(long error) {
    if (error != 0) return false;
    for (;;) {
        TransportProbe* probe = Probe();
        if (probe) probe->ReadWoken();
        CNDKClientSocketUDP* self = nullptr;
        {
            Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
            self = m_pSocket;
            // Only the receive thread of the current socket reads; a set-aside one just ends.
            if (self == nullptr || !self->ReceiveThread().IsCurrent()) return false;
        }
        // Without the client mutex and without waiting: the poll may have woken for an error
        // that a sender has taken since, and a read that then waited would never end.
        if (probe) probe->Reading();
        CNDKMessage message;
        const CNDKSocketUDP::Read read = self->Receive(message);
        if (probe) probe->ReadDone();
        switch (read) {
        case CNDKSocketUDP::Read::Nothing:
            return true;
        case CNDKSocketUDP::Read::Failed:
            CloseConnectionIfCurrent(self);
            return false;
        case CNDKSocketUDP::Read::Empty:
            if (self->IsStopping()) return false;  // a socket shut down by its close reads empty
            m_emptyDatagrams.fetch_add(1, std::memory_order_relaxed);
            break;
        case CNDKSocketUDP::Read::Datagram:
            OnMessage(message);
            break;
        }
        if (self->IsBufferEmpty()) return true;
    }
}

bool CNDKClientUDP::WaitForReceiveThreads(long timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<CNDKClientSocketUDP*> pending;
    {
        Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
        pending.swap(m_setAside);
    }
    // These objects are this call's alone now; their threads take the client mutex, so the
    // joins are made without it.
    std::vector<CNDKClientSocketUDP*> still_running;
    for (CNDKClientSocketUDP* socket : pending) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (socket->ReceiveThread().TryJoin(std::max<long>(0, static_cast<long>(left.count()))))
            delete socket;
        else
            still_running.push_back(socket);
    }
    if (still_running.empty()) return true;
    Poco::ScopedLock<Poco::Mutex> lock(m_mutex);
    m_setAside.insert(m_setAside.end(), still_running.begin(), still_running.end());
    return false;
}

}  // namespace ArvennLink
