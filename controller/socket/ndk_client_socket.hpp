#pragma once

#include "controller/socket/ndk_client_connection.hpp"
#include "controller/socket/ndk_socket.hpp"

namespace ArvennLink {

// One TCP connection of a client: its socket, its receive thread and the way back to the client.
class CNDKClientSocket : public CNDKClientConnection, public CNDKSocket {
public:
    explicit CNDKClientSocket(CNDKClient* client);
    ~CNDKClientSocket() override;

    void run() override;
    void OnConnect(int error) override;
    bool OnReceive(int error) override;
};

}  // namespace ArvennLink
