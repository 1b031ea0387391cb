#pragma once

#include "controller/socket/ndk_client_connection_udp.hpp"
#include "controller/socket/ndk_socket_udp.hpp"

namespace ArvennLink {

// One real-time connection of a client: its datagram socket, its receive thread and the way
// back to the client.
class CNDKClientSocketUDP : public CNDKClientConnectionUDP, public CNDKSocketUDP {
public:
    explicit CNDKClientSocketUDP(CNDKClientUDP* client);
    ~CNDKClientSocketUDP() override;

    void run() override;
    void OnConnect(int error) override;
    void OnReceive(int error) override;
};

}  // namespace ArvennLink
