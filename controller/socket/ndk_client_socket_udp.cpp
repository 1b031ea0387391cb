#include "controller/socket/ndk_client_socket_udp.hpp"

#include "controller/socket/ndk_client_udp.hpp"

namespace ArvennLink {

CNDKClientSocketUDP::CNDKClientSocketUDP(CNDKClientUDP* client) { m_pClient = client; }

// The owning client destroys a socket object only after its receive thread has ended.
CNDKClientSocketUDP::~CNDKClientSocketUDP() = default;

void CNDKClientSocketUDP::run() { CNDKSocketUDP::run(); }

void CNDKClientSocketUDP::OnConnect(int error) {
    if (m_pClient->ProcessPendingConnect(error))
        m_pClient->OnConnected();
    else
        m_pClient->CleanUp();
    Poco::Thread::sleep(100);
    m_closer.BeginReceiving();
    try {
        m_thread.Start(*this);
    } catch (...) {
        m_closer.EndReceiving();
        throw;
    }
}

void CNDKClientSocketUDP::OnReceive(int error) { m_pClient->ProcessPendingRead(error); }

}  // namespace ArvennLink
