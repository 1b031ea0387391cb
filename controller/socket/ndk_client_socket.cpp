/*
 * Passes a TCP connection's connect and receive events to the owning client, and starts the
 * receive thread once the connect step is done.
 */
#include "controller/socket/ndk_client_socket.hpp"

#include "controller/socket/ndk_client.hpp"

namespace ArvennLink {

CNDKClientSocket::CNDKClientSocket(CNDKClient* client) {
    m_pClient = client;
    m_pSocket = &m_socket;
}

// The owning client deletes a socket object only after its receive thread has ended.
CNDKClientSocket::~CNDKClientSocket() = default;

void CNDKClientSocket::run() { CNDKSocket::run(); }

void CNDKClientSocket::OnConnect(int error) {
    if (m_pClient->ProcessPendingConnect(error))
        m_pClient->OnConnected();
    else
        m_pClient->CleanUp();
    Poco::Thread::sleep(100);
    // Set before the thread starts, so that a concurrent close hands the socket over.
    m_closer.BeginReceiving();
    try {
        m_thread.Start(*this);
    } catch (...) {
        // With no thread to release it, a socket handed over meanwhile is closed here.
        if (Poco::Net::StreamSocket* socket = m_closer.EndReceiving()) socket->close();
        throw;
    }
}

bool CNDKClientSocket::OnReceive(int error) { return m_pClient->ProcessPendingRead(error); }

}  // namespace ArvennLink
